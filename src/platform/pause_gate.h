// Pausing a thread from outside (SuspendThread / ResumeThread). A thread
// cannot be stopped safely at an arbitrary point, so the thread to be held
// passes this gate at its safe points instead and waits there while the gate
// is closed. One gate per process: the service's pause and continue.
#pragma once

#include <functional>

namespace plat {

void pause_gate_close();
void pause_gate_open();
bool pause_gate_closed();

// Returns at once while the gate is open; otherwise waits until it opens or
// release() says the caller must go on (release is asked again every second,
// so a flag that another thread sets without notice is seen). True when the
// caller had to wait.
bool pause_gate_pass(const std::function<bool()>& release);

}  // namespace plat
