// The connection registry: it owns every connection record of the agent,
// the listening one among them, in the order they were made, and the
// threads that serve them. It is process-wide and never destroyed (a
// connection thread that never ended may still use its record at exit), and
// guarded by one lock, which the exit path holds while it reaches into other
// threads' sockets.
#pragma once

#include <functional>
#include <memory>

#include "agent/conn/connection.h"

// socket < 0: none; 0: a new non-blocking TCP socket (to listen, or to
// connect: the connect makes it blocking once it is through); otherwise that
// socket, which must be blocking (as the accept makes them). The new record
// is handed to the registry.
connection_record* sock_new_conn(int socket);
using sock_close_routine = int (*)(int);
// Takes the record from the registry, closes its socket with the routine
// and frees it; a record the registry does not hold is left alone.
void sock_free_conn(connection_record* c, sock_close_routine close_routine);
void sock_release(connection_record* c);
void sock_release_nolinger(connection_record* c);


// Takes the record over; the record, to be used as long as it is registered.
connection_record* registry_add(std::unique_ptr<connection_record> c);
// Hands the record back (nullptr when c is not registered).
std::unique_ptr<connection_record> registry_take(connection_record* c);
bool registry_empty();
// The first record (nullptr when there is none).
connection_record* registry_first();

connection_record* registry_listening();
void registry_set_listening(connection_record* c);

// Cuts every connection but the listening one for which which(record)
// holds, and that was not cut before: marks it cut and shuts its socket down
// (both directions), so that any wait on it ends. The number cut.
int registry_shut_down(const std::function<bool(const connection_record&)>& which);
// The records but the listening one for which which(record) holds.
int registry_count(const std::function<bool(const connection_record&)>& which);
// Connection threads: the registry runs each body on a thread of its own.
// A thread whose body has returned parks (at most eight do), waiting without
// a time-out, and runs the next body handed in, from the state a new thread
// starts with (fresh_thread.h); beyond eight it ends, and is joined when the
// next one starts. False when no thread could be started.
bool registry_start_thread(std::function<void()> body);
// Waits until every body has returned, at most seconds; then ends the parked
// threads and joins every thread that has ended: true when all bodies
// returned (a thread still running is left as it is).
bool registry_join_threads(int seconds);
// The threads parked now.
int registry_parked_threads();

// Closes c's socket under the lock, so that a shut-down from another thread
// never reaches a descriptor number closed and already given to someone else.
void registry_close_socket(connection_record* c);
