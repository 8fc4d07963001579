// Remote procedure calls over comm channels. A server serves a table of
// procedures on a channel (the channel's id is the program number); a client
// sends a call to that number and waits for the reply with its xid, setting
// aside replies to other calls. Arguments and results are opaque: each
// procedure brings routines to encode, decode and free them (encoded buffers
// come from comm_malloc and are freed by the layer).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "comm/comm.h"

struct rpc_call_record;

struct rpc_procedure {
    int number = 0;
    // 1: reply status 0; 3 (or 2): no reply; anything else is the reply status.
    int (*run)(rpc_call_record* call, void* args, void** result, int version) = nullptr;
    int (*encode_args)(void* args, char** data, int* len) = nullptr;
    int (*decode_args)(const char* data, int len, void** args) = nullptr;
    void (*free_args)(void* args) = nullptr;
    int (*encode_result)(void* result, char** data, int* len) = nullptr;
    int (*decode_result)(const char* data, int len, void** result) = nullptr;
    void (*free_result)(void* result) = nullptr;
};

struct rpc_program {
    int number = 0;
    int version = 0;
    int lowest = 0;
    int highest = -1;
    std::vector<const rpc_procedure*> index;
    uint16_t stop = 0;
    int pending = 0;
    int call_counter = 0;
};

inline constexpr int RPC_CALL_TAKEN_OVER = 1;
inline constexpr int RPC_CALL_REPLIED = 2;

struct rpc_call_record {
    comm_channel* reply_channel = nullptr;
    rpc_program* program = nullptr;
    int xid = 0;
    void* args = nullptr;
    const rpc_procedure* procedure = nullptr;
    int flags = 0;
};

struct rpc_set_aside {
    int xid = 0;
    char* data = nullptr;
    int length = 0;
    int status = 0;
    int procedure = 0;
    rpc_set_aside* next = nullptr;
    rpc_set_aside* prev = nullptr;
};

inline constexpr int RPC_STATUS_FAILED_REPLY = 70;

// Server side.
int rpc_serve(rpc_program** program_out, comm_channel** channel, int active, const rpc_procedure* table, int count,
              int version, const timeval* wait, int* err);
rpc_program* rpc_new_program(int number, const rpc_procedure* table, int count, int version);
rpc_program* rpc_client_program(int number, const rpc_procedure* table, int count, int* err);
void rpc_free_program(rpc_program* p);
void rpc_stop(rpc_call_record* call);
void rpc_finish(rpc_call_record* call);
const rpc_procedure* rpc_procedure_lookup(const rpc_program* p, int number);
int rpc_serve_loop(rpc_program* p, comm_channel* ch, const timeval* wait, int* err);
int rpc_serve_one(rpc_program* p, comm_channel* ch, int* err);
int rpc_reply(rpc_call_record* call, void* result, int status, int* err);

// Client side. The result is the reply's status, or -1.
int rpc_call(rpc_program* p, comm_channel* ch, int procedure, void* args, void** result, int* err);
int rpc_call_timed(rpc_program* p, comm_channel* ch, int procedure, void* args, const timeval* deadline,
                   void** result, int* err);
// Send a call and give its xid (>0), or -1.
int rpc_send_call_wait(rpc_program* p, comm_channel* ch, int procedure, void* args, int* err);
// A call without a reply: 0 or -1.
int rpc_send_oneway(rpc_program* p, comm_channel* ch, int procedure, void* args, int* err);
int rpc_await_reply(rpc_program* p, comm_channel* ch, int xid, const timeval* deadline, void** result, int* err);
void rpc_nop();
