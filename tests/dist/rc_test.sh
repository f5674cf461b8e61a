#!/bin/sh
# The FreeBSD rc.d script run the way rc.subr runs it: a small double of the
# rc.subr behaviour the script relies on (${name}_user through su -m,
# ${name}_env, ${name}_chdir, ${name}_limits, ${name}_env_file, limits with
# the login class, the start/stop/status verbs), and stubs for the programs
# it calls that record their arguments. Checks who starts what, with which
# environment, directory and pidfile, what is refused, and that a stop waits
# for the service's drain and kills only past its timeout.
#   sh tests/dist/rc_test.sh BUILT_RC_SCRIPT
set -eu

script=$1
work=$(mktemp -d)
trap 'cat "$work"/run/*/daemon.pid 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/run" "$work/conf" "$work/spool" "$work/logs"
log="$work/calls.log"
: > "$log"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_log() {  # a line of the call log, exactly
	grep -qxF -- "$1" "$log" || fail "expected call: $1"
}

# ---- rc.subr, as far as the script relies on it ----
cat > "$work/rc.subr" <<'SUBR'
load_rc_config() { . "$RC_TEST_CONF"; }
checkyesno() {
	eval _v=\$$1
	case $_v in [Yy][Ee][Ss]|[Tt][Rr][Uu][Ee]|[Oo][Nn]|1) return 0 ;; esac
	return 1
}
err() { _code=$1; shift; echo "$0: ERROR: $*" >&2; exit "$_code"; }
warn() { echo "$0: WARNING: $*" >&2; }
check_pidfile() {
	[ -r "$1" ] || return 0
	read _pid _rest < "$1"
	kill -0 "$_pid" 2>/dev/null && echo "$_pid"
	return 0
}
run_rc_command() {
	rc_arg=$1
	eval _chdir=\$${name}_chdir _user=\$${name}_user _env=\$${name}_env \
	    _limits=\$${name}_limits _env_file=\$${name}_env_file \
	    _login_class=\${${name}_login_class:-daemon}
	# As rc.subr does, as root, for every verb.
	if [ -n "$_env_file" ] && [ -r "$_env_file" ]; then set -a; . "$_env_file"; set +a; fi
	rc_pid=$(check_pidfile "$pidfile" "$procname")
	case $rc_arg in
	start)
		checkyesno "$rcvar" || return 0
		[ -n "$rc_pid" ] && { echo "${name} already running? (pid=$rc_pid)." >&2; return 1; }
		[ -x "$command" ] || { warn "cannot run $command"; return 1; }
		eval "$start_precmd" || return 1
		_doit="${_env:+env $_env }$command $command_args"
		[ -n "$_user" ] && _doit="su -m $_user -c 'sh -c \"$_doit\"'"
		_doit="${_chdir:+cd $_chdir && }limits -C $_login_class $_limits $_doit"
		eval "$_doit"
		;;
	stop)
		[ -z "$rc_pid" ] && ! checkyesno "$rcvar" && return 0
		[ -n "$_env" ] && eval "export -- $_env"
		eval "$stop_cmd"
		;;
	status)
		if [ -n "$rc_pid" ]; then echo "${name} is running as pid $rc_pid."; else
			echo "${name} is not running."; return 1; fi
		;;
	esac
}
SUBR

# ---- stubs ----
stub() { printf '#!/bin/sh\n%s\n' "$2" > "$work/bin/$1"; chmod +x "$work/bin/$1"; }
stub install 'echo "install $*" >> "$RC_TEST_LOG"'
stub stat 'echo "$RC_TEST_STAT"'
stub sysctl 'echo 0'
stub limits 'echo "limits $*" >> "$RC_TEST_LOG"
while [ $# -gt 0 ]; do case $1 in -*) shift 2 ;; *) break ;; esac; done
exec "$@"'
stub su 'echo "su $1 $2" >> "$RC_TEST_LOG"
RC_TEST_USER=$2 exec sh -c "$4"'
# daemon(8): records how it was started and leaves a supervisor behind that
# drains for $RC_TEST_DRAIN seconds on SIGTERM. Its parent waits for it, so
# it is reaped when it ends (the init of a container may not reap). It
# writes the pidfile itself once its TERM trap is set: a stop that comes
# sooner under load must not find it without one.
stub daemon 'echo "daemon $*" >> "$RC_TEST_LOG"
echo "daemon as ${RC_TEST_USER:-root} in $(pwd) with SPOOL_DIR=${SPOOL_DIR:-} LOG_DIR=${LOG_DIR:-} AMQP_PASSWORD=${AMQP_PASSWORD:-}" >> "$RC_TEST_LOG"
while [ $# -gt 1 ]; do [ "$1" = -P ] && pidfile=$2; shift; done
group=; command -v setsid >/dev/null && group=setsid
rm -f "$pidfile"
$group sh -c "sh -c \"trap \\\"sleep $RC_TEST_DRAIN; exit 0\\\" TERM; echo \\\$\\\$ > $pidfile; while :; do sleep 1; done\" & wait" </dev/null >/dev/null 2>&1 &
while [ ! -s "$pidfile" ]; do sleep 0.1; done'

sed -e "s|/etc/rc.subr|$work/rc.subr|" -e "s|/usr/sbin/daemon|$work/bin/daemon|" \
    -e "s|/var/run/|$work/run/|" "$script" > "$work/rc"
mkdir -p "$work/run/quarn_pellofin"

cat > "$work/rc.conf" <<CONF
quarn_pellofin_enable="YES"
quarn_pellofin_confdir="$work/conf"
quarn_pellofin_spool="$work/spool"
quarn_pellofin_logdir="$work/logs"
quarn_pellofin_stop_timeout="\${RC_TEST_STOP_TIMEOUT:-90}"
CONF
printf "AMQP_PASSWORD='s3cret'\n" > "$work/conf/.env"
export RC_TEST_CONF="$work/rc.conf" RC_TEST_LOG="$log" RC_TEST_DRAIN=2
export PATH="$work/bin:$PATH"
rc() { sh "$work/rc" "$@"; }

# ---- a settings file that others could read: refused before anything runs ----
RC_TEST_STAT="root quarn 644" rc start 2>"$work/err" && fail "start with a mode 0644 .env succeeded"
grep -q "must be owned by root, group quarn, mode 0640 (is: root quarn 644)" "$work/err" ||
	fail "no reason given for the refused .env: $(cat "$work/err")"
grep -q '^daemon' "$log" && fail "daemon(8) ran despite the refused .env"

# ---- start ----
: > "$log"
export RC_TEST_STAT="root quarn 640"
rc start || fail "start failed"
sbin=$(sed -n 's|^command_args=.* -P ${pidfile} \(.*\)/quarn-pellofin"$|\1|p' "$script")
expect_log "install -d -m 0750 -o root -g quarn $work/conf"
expect_log "install -d -m 0750 -o quarn -g quarn $work/spool $work/logs"
expect_log "install -d -m 0755 -o quarn -g quarn $work/run/quarn_pellofin"
grep -q "^limits -C daemon su -m quarn -c " "$log" || fail "limits did not run su with the login class"
expect_log "su -m quarn"
expect_log "daemon -f -R 10 -S -T quarn_pellofin -P $work/run/quarn_pellofin/daemon.pid $sbin/quarn-pellofin"
expect_log "daemon as quarn in $work/conf with SPOOL_DIR=$work/spool LOG_DIR=$work/logs AMQP_PASSWORD="
echo "daemon(8) started as: $(grep '^daemon -' "$log")"

# ---- status ----
pid=$(cat "$work/run/quarn_pellofin/daemon.pid")
[ "$(rc status)" = "quarn_pellofin is running as pid $pid." ] || fail "status: $(rc status)"

# ---- stop waits for the drain, without a kill ----
began=$(date +%s)
rc stop 2>"$work/err" || fail "stop failed"
took=$(($(date +%s) - began))
kill -0 "$pid" 2>/dev/null && fail "still running after stop"
[ "$took" -ge 2 ] || fail "stop returned after ${took} s, before the 2 s drain ended"
[ "$took" -le 10 ] || fail "stop took ${took} s for a 2 s drain"
grep -q "killing it" "$work/err" && fail "a drain within the timeout was killed"
rc status >/dev/null && fail "status after stop says running"

# ---- a drain past the stop timeout is killed ----
RC_TEST_DRAIN=60 rc start || fail "second start failed"
pid=$(cat "$work/run/quarn_pellofin/daemon.pid")
began=$(date +%s)
RC_TEST_STOP_TIMEOUT=2 rc stop 2>"$work/err" || fail "stop failed"
took=$(($(date +%s) - began))
sleep 1
kill -0 "$pid" 2>/dev/null && fail "not killed past the stop timeout"
grep -q "still running after 2 s; killing it" "$work/err" || fail "no warning before the kill"
[ "$took" -le 10 ] || fail "stop took ${took} s with a 2 s timeout"

if [ "$failures" -eq 0 ]; then echo "rc.d script: all checks passed"; fi
exit "$failures"
