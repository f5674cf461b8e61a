// qp-amqp: the dispatcher's side on the command line. Connects with the
// service's own settings (the environment, then ./.env), so the password
// never appears in a process listing.
//
//   qp-amqp publish QUEUE BODY    one message to QUEUE on the default exchange
//   qp-amqp get QUEUE [SECONDS]   prints "correlation_id body" for every
//                                 message in QUEUE, waiting up to SECONDS
//                                 (default 0) for the first one
//   qp-amqp declare QUEUE...      declares durable queues
//   qp-amqp status [--watch]      the service's jobs as a table, from GET /jobs
//                                 on METRICS_LISTEN; --watch redraws it every
//                                 second until interrupted
//   qp-amqp fetch URL SHA256 SIZE [--epoch N] [--rate-limit B]
//   qp-amqp distribute RPC_ID POOL HOST:PORT [--timeout S] [--rate-limit B]
//   qp-amqp finish RPC_ID
//   qp-amqp abort RPC_ID         each publishes that request on the service's
//                                 dispatch queue with a fresh id, and prints
//                                 the id (a fetch's is its job's rpc_id); the
//                                 answer goes where every answer goes, to the
//                                 event queue, which this never reads
//   qp-amqp --version             the release it belongs to
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <ctime>
#include <thread>

#include "amqp_client.hpp"
#include "main/dotenv.hpp"  // the service's own .env reader
#include "main/names.hpp"
#include "quarn_rabbitmq/endpoints.hpp"
#include "requests.hpp"
#include "status_view.hpp"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

std::string env_or(const char* name, std::string_view otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : std::string(otherwise);
}

int usage() {
    std::cerr << "usage: qp-amqp publish QUEUE BODY | get QUEUE [SECONDS] | declare QUEUE... | "
                 "status [--watch] | fetch URL SHA256 SIZE [--epoch N] [--rate-limit B] | "
                 "distribute RPC_ID POOL HOST:PORT [--timeout S] [--rate-limit B] | "
                 "finish RPC_ID | abort RPC_ID | --version\n";
    return 2;
}

// The broker as the service reaches it: the first of AMQP_HOST's nodes that
// takes the connection, on AMQP_VHOST.
quarn::tools::AmqpClient connect_broker() {
    const auto port = static_cast<std::uint16_t>(std::stoul(env("AMQP_PORT")));
    const auto nodes = quarn::amqp::parse_endpoints(env("AMQP_HOST"), port);
    if (!nodes) throw std::runtime_error("AMQP_HOST: " + nodes.error());
    const std::string vhost = env_or("AMQP_VHOST", quarn::kDefaultVhost);
    std::string failed;
    for (const auto& node : *nodes) {
        try {
            return quarn::tools::AmqpClient(node.host, node.port, env("AMQP_USER"),
                                            env("AMQP_PASSWORD"), vhost);
        } catch (const std::runtime_error& e) {
            failed += (failed.empty() ? "" : "; ") + node.text() + ": " + e.what();
        }
    }
    throw std::runtime_error(failed);
}

int request(const std::string& verb, std::span<const std::string> args) {
    const std::string id = quarn::tools::random_uuid();
    const auto built = quarn::tools::build_request(verb, args, id);
    if (!built) {
        std::cerr << "qp-amqp: " << built.error() << '\n';
        return 2;
    }
    auto client = connect_broker();
    client.publish(env_or("DISPATCH_QUEUE", quarn::kDefaultDispatchQueue), built->body);
    std::cout << id << '\n';
    return 0;
}

// Reads the listener the service itself would bind, so the tool needs no
// broker: a status request there would wait on the event queue, which the
// dispatcher consumes.
int status(bool watch) {
    const char* listen = std::getenv("METRICS_LISTEN");
    if (listen == nullptr || *listen == '\0') {
        std::cerr << "qp-amqp: METRICS_LISTEN is not set (neither in the environment nor in "
                     ".env); the status view reads GET /jobs from the service's metrics "
                     "listener, so set it as the service has it\n";
        return 1;
    }
    const auto at = quarn::parse_listen_address(listen);
    if (!at) {
        std::cerr << "qp-amqp: METRICS_LISTEN is not an address and port: " << listen << '\n';
        return 1;
    }
    std::optional<quarn::tools::LastDraw> last;
    while (true) {
        const auto body = quarn::tools::http_get(*at, "/jobs", std::chrono::seconds(5));
        if (!body) {
            std::cerr << "qp-amqp: " << body.error() << '\n';
            return 1;
        }
        const auto data = nlohmann::json::parse(*body, nullptr, false);
        const auto drawn_at = std::chrono::steady_clock::now();
        const std::string table = quarn::tools::render_jobs(
            data, static_cast<std::int64_t>(std::time(nullptr)), last ? &*last : nullptr, drawn_at);
        if (watch) std::cout << "\x1b[H\x1b[2J";
        std::cout << table << std::flush;
        if (!watch) return 0;
        last = quarn::tools::remember(data, drawn_at);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "--version") {
        std::cout << "qp-amqp " << QP_VERSION << '\n';
        return 0;
    }
    try {
        quarn::dotenv::load();
        if (command == "status") {
            if (argc > 3 || (argc == 3 && std::string(argv[2]) != "--watch")) return usage();
            return status(argc == 3);
        }
        if (quarn::tools::is_request_verb(command)) {
            const std::vector<std::string> args(argv + 2, argv + argc);
            return request(command, args);
        }
        if (argc < 3) return usage();
        auto client = connect_broker();
        if (command == "publish" && argc == 4) {
            client.publish(argv[2], argv[3]);
        } else if (command == "get" && argc <= 4) {
            const auto wait = std::chrono::seconds(argc == 4 ? std::stoul(argv[3]) : 0);
            auto first = client.take(argv[2], 1, std::chrono::milliseconds(wait));
            for (const auto& m : first) std::cout << m.correlation_id << ' ' << m.body << '\n';
            while (auto m = client.get(argv[2])) {
                std::cout << m->correlation_id << ' ' << m->body << '\n';
            }
        } else if (command == "declare") {
            for (int i = 2; i < argc; ++i) client.declare(argv[i]);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "qp-amqp: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
