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
//   qp-amqp --version             the release it belongs to
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <ctime>
#include <thread>

#include "amqp_client.hpp"
#include "main/dotenv.hpp"  // the service's own .env reader
#include "status_view.hpp"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

int usage() {
    std::cerr << "usage: qp-amqp publish QUEUE BODY | get QUEUE [SECONDS] | declare QUEUE... | "
                 "status [--watch] | --version\n";
    return 2;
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
        if (argc < 3) return usage();
        quarn::tools::AmqpClient client(env("AMQP_HOST"),
                                        static_cast<unsigned short>(std::stoul(env("AMQP_PORT"))),
                                        env("AMQP_USER"), env("AMQP_PASSWORD"));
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
