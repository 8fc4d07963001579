// What a new thread starts with, restored on a thread that goes on to serve
// other work (a parked connection thread taking the next connection), so that
// nothing one piece of work left in the thread's own state reaches the next.
#pragma once

// Clears the calling thread's state: the platform's last error and errno,
// the log's literal slots, the cooperative threads, the tool library's line
// filter.
void fresh_thread_state();
