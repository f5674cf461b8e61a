// qp-amqp: the dispatcher's side on the command line. Connects with the
// service's own settings (the environment, then ./.env), so the password
// never appears in a process listing.
//
//   qp-amqp publish QUEUE BODY    one message to QUEUE on the default exchange
//   qp-amqp get QUEUE [SECONDS]   prints "correlation_id body" for every
//                                 message in QUEUE, waiting up to SECONDS
//                                 (default 0) for the first one
//   qp-amqp declare QUEUE...      declares durable queues
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "amqp_client.hpp"
#include "main/dotenv.hpp"  // the service's own .env reader

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

int usage() {
    std::cerr << "usage: qp-amqp publish QUEUE BODY | get QUEUE [SECONDS] | declare QUEUE...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    try {
        quarn::dotenv::load();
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
