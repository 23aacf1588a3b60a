// Serves the status page of a full match on 127.0.0.1:<port> with the real
// web server, until it is killed. For bench/web_load.sh.
#include <cstdio>
#include <cstdlib>

#include "net/listener.h"
#include "web/action_token.h"
#include "web/full_match.h"
#include "web/web_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    static mv::GameState state;
    mv::fillFullMatch(state);
    mv::Listener listener;
    if (listener.open(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                      mv::kLoopbackAddress) != 0) {
        return 1;
    }
    mv::WebServerOptions options;
    options.actionToken = mv::drawActionToken();
    return mv::webAcceptLoop(listener, state, options);
}
