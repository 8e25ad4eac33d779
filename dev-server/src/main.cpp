// dev-server: a management server for developing and trying out the kiosk
// daemon on one machine.
//
//   dev-server [--port N] [--listen ADDRESS] [--default-url URL] [--state FILE] [--screenshots on|off]
//              [--health on|off]
//
// Listens on 127.0.0.1 unless told otherwise: it has no authentication.
// Asks every device for a screenshot with every reply unless told
// "--screenshots off", and for a health report unless told "--health off";
// the control page shows the latest of each and flags a report that is
// older than three poll periods.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

namespace {

int usage() {
    std::cerr << "usage: dev-server [--port N] [--listen ADDRESS] [--default-url URL] [--state FILE] [--screenshots on|off]"
                 " [--health on|off]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    unsigned long port = 8080;
    std::string default_url;
    std::string state_file;
    bool screenshots = true;
    bool health = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            port = std::strtoul(value.c_str(), &end, 10);
            if (*end || port > 65535) return usage();
        } else if (arg == "--listen") {
            address = value;
        } else if (arg == "--default-url") {
            default_url = value;
        } else if (arg == "--state") {
            state_file = value;
        } else if (arg == "--screenshots" && (value == "on" || value == "off")) {
            screenshots = value == "on";
        } else if (arg == "--health" && (value == "on" || value == "off")) {
            health = value == "on";
        } else {
            return usage();
        }
    }

    try {
        boost::asio::io_context io(1);
        dev_server::Server server(
            io, {boost::asio::ip::make_address(address), static_cast<unsigned short>(port)}, default_url);
        server.state().ask_for_screenshots(screenshots);
        server.state().ask_for_health(health);
        if (!state_file.empty()) {
            std::ifstream in(state_file);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in) {
                std::cerr << "dev-server: cannot read " << state_file << "\n";
                return 1;
            }
            auto reply = server.state().load(text.str());
            if (reply.status != 200) {
                std::cerr << "dev-server: " << state_file << ": " << reply.body;
                return 1;
            }
        }
        server.start();
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        std::cout << "dev-server listening on " << server.base_url() << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "dev-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
