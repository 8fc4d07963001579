// The agent as a service.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "agent/svc/svc_host.h"
#include "platform/descriptor_limit.h"

int main(int argc, char** argv) {
    // Hundreds of installs at once need far more descriptors than the soft
    // limit a service is given; the programs the agent starts get it back.
    plat::raise_descriptor_limit();
    // A peer that goes away mid-send is an error on that connection only.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = svc_main(argc, argv);
    // A stopped service may leave the agent thread inside the agent: the
    // process ends here, without running destructors under it.
    std::fflush(nullptr);
    _exit(status);
}
