#!/bin/sh
# The FreeBSD rc.d script run the way FreeBSD 14 runs it, as far as Linux
# can: a double of rc.subr's run_rc_command (the verbs and their fast/one
# prefixes, ${name}_user through su -m, ${name}_umask around the command,
# limits -C ${name}_login_class, ${name}_chdir, ${name}_env, the pid check by
# procname as _find_processes does it), rc.shutdown's faststop of the
# scripts that carry the shutdown keyword, and doubles of the programs:
#   su -m    runs the command as the real unprivileged user (setpriv), with
#            the caller's environment, umask and limits, as FreeBSD's su.c
#            does for a non-root target;
#   limits   -C CLASS sets the open-files limit of the class from a small
#            login.conf, and nothing else (no umask), as limits(1) does;
#   daemon   opens its pidfile as the user it runs as, detaches into a
#            process group of its own, titles itself "daemon:" and
#            supervises the service, passing SIGTERM on;
#   stat     FreeBSD's -f format, answered from the file itself.
# The service double records its uid, umask, open-files limit, working
# directory and environment, and the mode of a file it creates.
#   sh tests/dist/rc_test.sh BUILT_RC_SCRIPT           the checks
#   sh tests/dist/rc_test.sh BUILT_RC_SCRIPT --mutants each check fails
#                                                      on the fault it names
# Needs root (a real user switch) and python3 (a subreaper, so that what a
# kill leaves behind is reaped in a container whose init does not reap).
set -eu

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
	echo "SKIP: the rc.d checks switch to a real user: they need root and setpriv"
	exit 77
fi
if [ -z "${RC_TEST_REAPER:-}" ]; then
	export RC_TEST_REAPER=1
	exec python3 -c '
import ctypes, os, sys
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
os.execvp("sh", ["sh"] + sys.argv[1:])' "$0" "$@"
fi

script=$1
user=nobody
group=$(id -gn "$user")
uid=$(id -u "$user")

# ---- rc.subr, as far as the script relies on it ----
write_rc_subr() {
	cat > "$1" <<'SUBR'
load_rc_config() { . "$RC_TEST_CONF"; }
checkyesno() {
	eval _value=\$$1
	case $_value in [Yy][Ee][Ss]|[Tt][Rr][Uu][Ee]|[Oo][Nn]|1) return 0 ;; esac
	return 1
}
err() { _code=$1; shift; echo "$0: ERROR: $*" >&2; exit "$_code"; }
warn() { echo "$0: WARNING: $*" >&2; }
info() { :; }
debug() { :; }
_find_processes() {
	_procname=$1 _psargs=$3
	_procnamebn=${_procname##*/}
	_pref=
	ps -o pid= -o command= $_psargs 2>/dev/null | while read _npid _arg0 _argv; do
		case "$_arg0" in
		$_procname|$_procnamebn|${_procnamebn}:|"(${_procnamebn})"|"[${_procnamebn}]")
			printf '%s' "$_pref$_npid"
			_pref=" "
			;;
		esac
	done
}
check_pidfile() {
	[ -f "$1" ] || return 0
	read _pid _junk < "$1"
	[ -n "$_pid" ] || return 0
	_find_processes "$2" . "-p $_pid"
}
_run_rc_doit() {
	_m=$(umask)
	${_umask:+umask ${_umask}}
	eval "$@"
	_return=$?
	umask "$_m"
	[ "$_return" -eq 0 ] || [ -n "${rc_force:-}" ]
}
_run_rc_killcmd() {
	_cmd="kill -$1 $rc_pid"
	[ -n "$_user" ] && _cmd="su -m ${_user} -c 'sh -c \"${_cmd}\"'"
	echo "$_cmd"
}
run_rc_command() {
	_return=0
	rc_arg=$1
	_rc_prefix=
	case $rc_arg in
	fast*) rc_arg=${rc_arg#fast}; rc_fast=yes; rc_quiet=yes ;;
	one*) _rc_prefix=one; rc_arg=${rc_arg#one}; eval "$rcvar=YES" ;;
	esac
	_procname=${procname:-$command}
	eval _chdir=\$${name}_chdir _user=\$${name}_user _env=\$${name}_env \
	    _limits=\$${name}_limits _env_file=\$${name}_env_file \
	    _umask=\$${name}_umask _login_class=\${${name}_login_class:-daemon}
	# As rc.subr does, as root, for every verb.
	if [ -n "$_env_file" ] && [ -r "$_env_file" ]; then set -a; . "$_env_file"; set +a; fi
	[ "$_user" = "$(id -un)" ] && _user=
	rc_pid=$(check_pidfile "$pidfile" "$_procname")
	if [ "$rc_arg" != stop ] || [ -z "$rc_pid" ]; then
		checkyesno "$rcvar" || return 0
	fi
	if [ "$rc_arg" = start ] && [ -z "${rc_fast:-}" ] && [ -n "$rc_pid" ]; then
		echo "${name} already running? (pid=$rc_pid)." >&2
		return 1
	fi
	eval _cmd=\${${rc_arg}_cmd:-} _precmd=\${${rc_arg}_precmd:-}
	if [ -n "$_cmd" ]; then
		[ -n "$_env" ] && eval "export -- $_env"
		[ -z "$_precmd" ] || eval "$_precmd" || return 1
		_run_rc_doit "$_cmd" || return 1
		return $_return
	fi
	case $rc_arg in
	start)
		[ -x "$command" ] || { warn "run_rc_command: cannot run $command"; return 1; }
		[ -z "$_precmd" ] || eval "$_precmd" || { warn "failed precmd routine for ${name}"; return 1; }
		echo "Starting ${name}."
		_doit="${_env:+env $_env }$command ${rc_flags:-} $command_args"
		[ -n "$_user" ] && _doit="su -m $_user -c 'sh -c \"$_doit\"'"
		_doit="${_chdir:+cd $_chdir && }limits -C $_login_class $_limits $_doit"
		_run_rc_doit "$_doit" || { warn "failed to start ${name}"; return 1; }
		;;
	stop)
		[ -n "$rc_pid" ] || { echo "${name} not running? (check $pidfile)." >&2; return 1; }
		echo "Stopping ${name}."
		_run_rc_doit "$(_run_rc_killcmd "${sig_stop:-TERM}")" || return 1
		while kill -0 $rc_pid 2>/dev/null; do sleep 0.2; done
		;;
	restart)
		( run_rc_command ${_rc_prefix}stop )
		( run_rc_command ${_rc_prefix}start )
		;;
	status)
		if [ -n "$rc_pid" ]; then echo "${name} is running as pid $rc_pid."; else
			echo "${name} is not running."; return 1; fi
		;;
	*) echo "$0: unknown directive '$rc_arg'." >&2; return 1 ;;
	esac
}
SUBR
}

# ---- the programs the script and rc.subr call ----
write_programs() {
	bin=$1
	program() { printf '#!/bin/sh\n%s\n' "$2" > "$bin/$1"; chmod 0755 "$bin/$1"; }
	program install 'echo "install $*" >> "$RC_TEST_LOG"; exec /usr/bin/install "$@"'
	program stat '[ "$1" = -f ] || exec /usr/bin/stat "$@"
exec /usr/bin/stat -c "$(printf %s "$2" | sed -e s/%Su/%U/g -e s/%Sg/%G/g -e s/%Lp/%a/g)" "$3"'
	program sysctl '[ "$1 $2" = "-n kern.corefile" ] && echo "$RC_TEST_COREFILE"'
	program limits 'echo "limits $*" >> "$RC_TEST_LOG"
[ "$1" = -C ] || { echo "limits: expected -C class" >&2; exit 1; }
files=$(sed -n "s/^$2 //p" "$RC_TEST_LOGIN_CONF")
ulimit -n "${files:-$(sed -n "s/^default //p" "$RC_TEST_LOGIN_CONF")}"
shift 2
while [ $# -gt 0 ]; do case $1 in -n) ulimit -n "$2"; shift 2 ;; -?) shift 2 ;; *) break ;; esac; done
exec "$@"'
	program su 'echo "su $1 $2" >> "$RC_TEST_LOG"
[ "$1" = -m ] && [ "$3" = -c ] || { echo "su: expected su -m USER -c COMMAND" >&2; exit 1; }
exec setpriv --reuid="$2" --regid="$(id -g "$2")" --init-groups sh -c "$4"'
	cat > "$bin/daemon" <<'DAEMON'
#!/bin/sh
echo "daemon $*" >> "$RC_TEST_LOG"
while [ $# -gt 0 ]; do
	case $1 in -P) pidfile=$2; shift 2 ;; -[RTmopt]) shift 2 ;; -*) shift ;; *) break ;; esac
done
if ! ( : >> "$pidfile" ) 2>/dev/null; then
	echo "daemon: pidfile $pidfile: Permission denied" >&2
	exit 1
fi
: > "$pidfile"
# Waited for by a shell of its own, so that it is reaped when it ends.
export pidfile
sh -c 'setsid bash -c "exec -a daemon: bash $RC_TEST_SUPERVISOR $pidfile" & wait' \
    </dev/null >/dev/null 2>&1 &
n=0
while [ ! -s "$pidfile" ]; do sleep 0.1; n=$((n + 1)); [ $n -lt 100 ] || exit 1; done
DAEMON
	chmod 0755 "$bin/daemon"
	# The supervisor, titled "daemon:" like daemon(8), and the service under it.
	cat > "$bin/supervisor" <<'SUPERVISOR'
echo $$ > "$1"
service() {
	printf 'uid=%s umask=%s nofile=%s cwd=%s spool=%s logs=%s password=%s env_readable=%s\n' \
	    "$(id -u)" "$(umask)" "$(ulimit -n)" "$(pwd)" "${SPOOL_DIR:-}" "${LOG_DIR:-}" \
	    "${AMQP_PASSWORD:-}" "$([ -r .env ] && echo yes || echo no)" >> "$RC_TEST_SEEN"
	: > "${LOG_DIR:-/nonexistent}/started-$$.log"
	trap 'sleep "$RC_TEST_DRAIN"; echo drained >> "$RC_TEST_SEEN"; exit 0' TERM
	while :; do sleep 0.2; done
}
service &
child=$!
trap 'kill -TERM $child; wait $child; exit 0' TERM
wait $child
SUPERVISOR
}

# ---- the checks, against one script; prints FAIL lines, returns how many ----
check_script() {
	work=$(mktemp -d)
	chmod 0755 "$work"
	mkdir -p "$work/bin" "$work/run" "$work/conf" "$work/seen"
	chmod 0777 "$work/seen"
	log="$work/calls.log"
	: > "$log"
	chmod 0666 "$log"  # the doubles that run as the user write to it too
	failures=0
	fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
	expect_log() { grep -qxF -- "$1" "$log" || fail "expected call: $1"; }
	alive() { kill -0 "$1" 2>/dev/null; }
	# Reports whether anything of the process group is left, zombies included.
	group_alive() { kill -0 "-$1" 2>/dev/null; }
	write_rc_subr "$work/rc.subr"
	write_programs "$work/bin"

	sed -e "s|/etc/rc.subr|$work/rc.subr|" -e "s|/usr/sbin/daemon|$work/bin/daemon|" \
	    -e "s|/var/run/|$work/run/|" "$1" > "$work/rc"
	cat > "$work/rc.conf" <<CONF
quarn_pellofin_enable="YES"
quarn_pellofin_user="$user"
quarn_pellofin_group="$group"
quarn_pellofin_login_class="qpclass"
quarn_pellofin_confdir="$work/conf"
quarn_pellofin_spool="$work/spool"
quarn_pellofin_logdir="$work/logs"
quarn_pellofin_stop_timeout="\${RC_TEST_STOP_TIMEOUT:-75}"
CONF
	printf 'default 2048\ndaemon 1024\nqpclass 8192\n' > "$work/login.conf"
	printf "AMQP_PASSWORD='s3cret'\n" > "$work/conf/.env"
	chown "root:$group" "$work/conf/.env"
	RC_TEST_CONF="$work/rc.conf" RC_TEST_LOG="$log" RC_TEST_DRAIN=1 \
	    RC_TEST_LOGIN_CONF="$work/login.conf" RC_TEST_SEEN="$work/seen/seen" \
	    RC_TEST_SUPERVISOR="$work/bin/supervisor" RC_TEST_COREFILE=/var/coredumps/%N.core \
	    PATH="$work/bin:$PATH"
	export RC_TEST_CONF RC_TEST_LOG RC_TEST_DRAIN RC_TEST_LOGIN_CONF RC_TEST_SEEN \
	    RC_TEST_SUPERVISOR RC_TEST_COREFILE PATH
	rc() { sh "$work/rc" "$@"; }
	pidfile="$work/run/quarn_pellofin/daemon.pid"
	supervisor() { cat "$pidfile" 2>/dev/null; }
	# Also when a check ends early (set -e in a mutant's subshell), or a
	# mutant's broken stop left supervisors the pidfile no longer names:
	# they run this check's own copy, so no one else's process goes.
	cleanup_check() {
		for p in $(cat "$pidfile" 2>/dev/null); do kill -KILL "-$p" 2>/dev/null || true; done
		pkill -KILL -f "$work/bin/supervisor" 2>/dev/null || true
		rm -rf "$work"
	}
	trap cleanup_check EXIT
	# The caller's umask at boot; the service must not keep it.
	umask 022

	# A settings file that others could read: refused before anything runs.
	chmod 0644 "$work/conf/.env"
	rc start >/dev/null 2>"$work/err" && fail "start with a mode 0644 .env succeeded"
	grep -q "must be owned by root, group $group, mode 0640 (is: root $group 644)" "$work/err" ||
		fail "no reason given for the refused .env: $(cat "$work/err")"
	grep -q '^daemon' "$log" && fail "daemon(8) ran despite the refused .env"
	chmod 0640 "$work/conf/.env"

	# Start: what runs, as whom, where, with what.
	: > "$log"
	rc start >/dev/null 2>"$work/err" || fail "start failed: $(cat "$work/err")"
	grep -q "kern.corefile" "$work/err" && fail "a warning about an absolute kern.corefile"
	sbin=$(sed -n 's|^command_args=.* -P ${pidfile} \(.*\)/quarn-pellofin"$|\1|p' "$1")
	expect_log "install -d -m 0750 -o root -g $group $work/conf"
	expect_log "install -d -m 0750 -o $user -g $group $work/spool $work/logs"
	expect_log "install -d -m 0755 -o $user -g $group $work/run/quarn_pellofin"
	grep -q "^limits -C qpclass su -m $user -c " "$log" || fail "limits did not run su with the login class"
	expect_log "su -m $user"
	expect_log "daemon -f -R 10 -S -T quarn_pellofin -P $pidfile $sbin/quarn-pellofin"
	n=0
	while [ ! -s "$work/seen/seen" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	seen=$(head -1 "$work/seen/seen" 2>/dev/null || true)
	echo "the service saw: $seen"
	expected="uid=$uid umask=0027 nofile=8192 cwd=$work/conf spool=$work/spool logs=$work/logs password= env_readable=yes"
	[ "$seen" = "$expected" ] || fail "the service saw: $seen; expected: $expected"
	created=$(find "$work/logs" -name 'started-*.log' -exec stat -c '%U %a' {} \; 2>/dev/null | head -1)
	[ "$created" = "$user 640" ] || fail "a file the service created is: ${created:-missing}; expected: $user 640"

	# Status: the supervisor found by its title.
	pid=$(supervisor)
	[ "$(rc status 2>&1)" = "quarn_pellofin is running as pid $pid." ] || fail "status: $(rc status 2>&1)"

	# A relative core path is lost in root's working directory: said at start.
	rc stop >/dev/null 2>&1 || fail "stop before the second start failed"
	RC_TEST_COREFILE=%N.core rc start >/dev/null 2>"$work/err" || fail "second start failed"
	grep -q "kern.corefile is relative: a crash of quarn_pellofin would leave no core" "$work/err" ||
		fail "no warning about a relative kern.corefile"
	pid=$(supervisor)

	# A restart stops the running service (it drains) and starts a new one.
	: > "$work/seen/seen"
	rc restart >/dev/null 2>"$work/err" || fail "restart failed: $(cat "$work/err")"
	alive "$pid" && fail "restart left the old supervisor $pid running"
	grep -qx drained "$work/seen/seen" || fail "restart did not let the old service drain"
	new=$(supervisor)
	{ [ -n "$new" ] && [ "$new" != "$pid" ] && alive "$new"; } || fail "restart started no new service"
	pid=$new

	# A stop waits for the drain, without a kill.
	began=$(date +%s)
	rc stop >/dev/null 2>"$work/err" || fail "stop failed: $(cat "$work/err")"
	took=$(($(date +%s) - began))
	alive "$pid" && fail "still running after stop"
	[ "$took" -le 10 ] || fail "stop took ${took} s for a 1 s drain"
	grep -q "killing it" "$work/err" && fail "a drain within the timeout was killed"
	rc status >/dev/null 2>&1 && fail "status after stop says running"

	# A drain past the stop timeout is killed, and the stop returns once
	# nothing of the process group is left.
	RC_TEST_DRAIN=60 rc start >/dev/null 2>&1 || fail "start before the killed stop failed"
	pid=$(supervisor)
	began=$(date +%s)
	RC_TEST_STOP_TIMEOUT=1 rc stop >/dev/null 2>"$work/err" || fail "the killed stop failed: $(cat "$work/err")"
	took=$(($(date +%s) - began))
	group_alive "$pid" && fail "process group $pid left after the killed stop"
	grep -q "still running after 1 s; killing it" "$work/err" || fail "no warning before the kill"
	[ "$took" -le 10 ] || fail "stop took ${took} s with a 1 s timeout"

	# At shutdown, rc.shutdown stops the scripts that carry the keyword.
	rc start >/dev/null 2>&1 || fail "start before the shutdown failed"
	pid=$(supervisor)
	: > "$work/seen/seen"
	if sed -n 's/^# KEYWORD://p' "$work/rc" | tr ' ' '\n' | grep -qx shutdown; then
		rc faststop >/dev/null 2>&1
	fi
	alive "$pid" && fail "the service outlived the shutdown"
	grep -qx drained "$work/seen/seen" || fail "the service did not drain at shutdown"
	kill -KILL "-$pid" 2>/dev/null || true

	# The pidfile is the service user's to write: a pid planted there, of
	# another user's daemon(8), is left alone by a stop.
	setsid bash -c 'exec -a daemon: bash -c "while :; do sleep 0.2; done"' </dev/null >/dev/null 2>&1 &
	victim=$!
	n=0
	while ! ps -o command= -p "$victim" | grep -q '^daemon:' && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	echo "$victim" > "$pidfile"
	rc stop >/dev/null 2>"$work/err" && fail "a stop of root's planted pid $victim reported success"
	alive "$victim" || fail "a stop signalled root's planted pid $victim"
	kill -KILL "$victim" 2>/dev/null || true

	[ -n "${RC_TEST_KEEP:-}" ] && cp "$log" /tmp/rc_calls.log
	cleanup_check
	trap - EXIT
	return "$failures"
}

if [ "${2:-}" != --mutants ]; then
	if check_script "$script"; then
		echo "rc.d script: all checks passed"
		exit 0
	fi
	exit 1
fi

# Each fault below, planted in the script, must fail the check that names it.
caught=0
mutants=0
mutant() {  # name, what the check says, sed program
	mutants=$((mutants + 1))
	broken=$(mktemp)
	sed -e "$3" "$script" > "$broken"
	if cmp -s "$broken" "$script"; then
		echo "MUTANT NOT PLANTED: $1 (the script changed; update the sed program)"
	elif out=$(check_script "$broken"); then
		echo "NOT CAUGHT: $1"
	elif printf '%s\n' "$out" | grep -q "^FAIL: .*$2"; then
		echo "caught: $1: $(printf '%s\n' "$out" | grep "^FAIL: .*$2" | head -1)"
		caught=$((caught + 1))
	else
		echo "NOT CAUGHT AS EXPECTED: $1 (wanted a failure with \"$2\"):"
		printf '%s\n' "$out" | grep '^FAIL' | sed 's/^/    /'
	fi
	rm -f "$broken"
}
mutant "procname names the service, not daemon(8)" "still running after stop" \
	's|^procname=.*|procname="/usr/local/sbin/quarn-pellofin"|'
mutant "no shutdown keyword" "outlived the shutdown" '/^# KEYWORD: shutdown/d'
mutant "a root-owned pid directory" "start failed" \
	's|-o "${quarn_pellofin_user}" -g "${quarn_pellofin_group}" "${rundir}"|-o root "${rundir}"|'
mutant "no umask" "the service saw" '/quarn_pellofin_umask:=/d'
mutant "root signals the pidfile's pid" "signalled root's planted pid" \
	'/owner=$(ps/,/^	fi$/d; s|su -m "${quarn_pellofin_user}" -c "sh -c '"'"'kill $\* 2>/dev/null'"'"'"|kill $*|'
echo "$caught of $mutants planted faults caught"
[ "$caught" -eq "$mutants" ]
