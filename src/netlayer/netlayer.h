/*
 * netlayer: a BSD-style socket interface whose calls are carried out by the
 * transport module that "zkn.ini" names for a network.
 *
 * A thread registers with a network by its net key (InitSocketLibrary); its
 * calls without a descriptor then go to that network's module. Descriptors
 * are 0 to 255 and can be used from any thread. Every socket call takes a
 * trailing pointer to the caller's error cell.
 */
#ifndef NETLAYER_H
#define NETLAYER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

/* Results of the set-up calls. */
#define ERR_NOT_REGISTERED (-3)   /* the thread has no current registration */
#define ERR_NO_NETKEY (-5)        /* no such network in [zkn-transports] */
#define ERR_BAD_DLLMODULE (-6)    /* the network's dllmodule is not NETLAYER.DLL */
#define ERR_BAD_NETINTERFACE (-7) /* netinterface is neither DLL nor TSR */
#define ERR_NO_NETMODULE (-8)     /* no netmodule */
#define ERR_NO_ROUTINE (-9)       /* the transport module lacks the call's routine */

/* Network types (NetData.type). */
#define ZKN_TYPE_DLL 1
#define ZKN_TYPE_TSR 2

/* Trace mask bits ([zkn-default] trace). */
#define TRACE_ERRORS 0x02 /* error lines */
#define TRACE_CALLS 0x04  /* entry, argument and exit lines of every call */
#define TRACE_RECV 0x08   /* hexadecimal dumps of received data */
#define TRACE_SEND 0x10   /* hexadecimal dumps of sent data */

/* A net key has at most 8 characters. */
#define ZKN_NETKEY_MAX 8
/* EnumZKNNets writes at most this many entries. */
#define ZKN_MAX_NETS 20

/* One network's data from zkn.ini: 308 bytes, laid out as stored. */
typedef struct NetData {
    char netKey[9];        /* 0 */
    char description[41];  /* 9 */
    char netmodule[81];    /* 50: path of the transport module */
    char private_[81];     /* 131: text for the module's _dllInitTransport */
    int32_t type;          /* 212: ZKN_TYPE_DLL, ZKN_TYPE_TSR or a GetNetData failure */
    char mappingDLL[84];   /* 216: path of the mapping library, "" for none */
    uint32_t mappingHandle; /* 300: number of the loaded mapping library, 0 for none */
    int32_t family;        /* 304: address family */
} NetData;

/* One network as EnumZKNNets lists it: 50 bytes. */
typedef struct NetEntry {
    char description[41]; /* 0 */
    char netKey[9];       /* 41 */
} NetEntry;

/* A descriptor set: descriptor i is bit (i % 32) of word i / 32. */
typedef struct zkn_fd_set {
    uint32_t fds_bits[8];
} zkn_fd_set;

/* A select timeout. */
typedef struct zkn_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
} zkn_timeval;

/* Look-up results. A node record is the host record of a DECnet network. */
typedef struct zkn_hostent {
    char* h_name;
    char** h_aliases;    /* NULL-ended */
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list;  /* NULL-ended */
} zkn_hostent;

typedef struct zkn_nodeent {
    char* n_name;
    int16_t n_addrtype;
    int16_t n_length;    /* 2 */
    char* n_addr;        /* the 16-bit DECnet address */
} zkn_nodeent;

typedef struct zkn_protoent {
    char* p_name;
    char** p_aliases;
    int16_t p_proto;
} zkn_protoent;

typedef struct zkn_servent {
    char* s_name;
    char** s_aliases;
    uint16_t s_port;     /* network byte order */
    char* s_proto;
} zkn_servent;

/* EnumTransports calls this for every usable network until it returns 0. */
typedef int (*ZKNEnumProc)(const NetData* data, const char* description, int family, int mappingPresent);

/* The library's entry point, called at load and unload. */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
int DllMain(void* instance, uint32_t reason, void* reserved);

/* Registers the calling thread with a network (NULL or "": the default one)
 * and makes it the thread's current one: 0, -1, or what the module's
 * _dllInitTransport returned. Each success is matched by one
 * DeinitSocketLibrary on the same thread. */
int InitSocketLibrary(const char* netkey);
/* Releases the thread's current registration: 0, -1, or ERR_NOT_REGISTERED. */
int DeinitSocketLibrary(void);
/* Makes the thread's registration for netkey (NULL: the current one) current
 * and, unless xport is -1, sets its mapping mode: 1 mapping on, 0 off, -1 no
 * such registration. */
int SetDefaultXport(const char* netkey, int xport);

/* Fills up to ZKN_MAX_NETS entries (1000 bytes) with the usable networks;
 * their number, or -1. */
int EnumZKNNets(NetEntry* buffer);
/* Calls callback for every usable network of that family (0: any); the last
 * callback result, or -1 when there was no call. */
int EnumTransports(ZKNEnumProc callback, int family);

/* Pass-through to the current network's module (operation 2: its version). */
int _ZKNCall(int op, int a, int b, void* out, int* outlen, const char* text);

/* Trace file "C:\NETLAYER.TXT": line id of the library's string table. */
void ZKNTrace(int id, int value, const char* text);
void ZKNTraceLongHex(int id, int32_t value);
void ZKNTraceStringHex(int id, const char* data, int len);
void ZKNTraceIPAddr(int id, const struct sockaddr* address, int len);
void ZKNTraceExit(int id, int result, int err);

#ifdef __cplusplus
}
#endif

#endif
