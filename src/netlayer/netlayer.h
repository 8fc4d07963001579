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

/* Error cells the layer sets itself; every other value comes from the
 * transport module. */
#define ZKN_EFAULT 14    /* no address buffer, or a length of 0 */
#define ZKN_EINVAL 22    /* select: nfds outside 0 to 256; a NULL name or address */
#define ZKN_ENOTSOCK 38  /* no such descriptor */
#define ZKN_ENOBUFS 55   /* all 256 descriptors in use */

/* The BSD numbers the layer and its default transport module speak. */
#define ZKN_AF_UNSPEC 0
#define ZKN_AF_INET 2       /* with the 16-byte IPv4 address */
#define ZKN_AF_DECNET 12
#define ZKN_SOCK_STREAM 1
#define ZKN_SOCK_DGRAM 2
#define ZKN_IPPROTO_TCP 6
#define ZKN_IPPROTO_UDP 17
#define ZKN_SOL_SOCKET 0xFFFF
#define ZKN_SO_REUSEADDR 0x0004
#define ZKN_SO_KEEPALIVE 0x0008
#define ZKN_SO_BROADCAST 0x0020
#define ZKN_SO_USELOOPBACK 0x0040 /* accepted without effect */
#define ZKN_SO_LINGER 0x0080      /* two 16-bit words: on, seconds */
#define ZKN_SO_OOBINLINE 0x0100
#define ZKN_SO_SNDBUF 0x1001
#define ZKN_SO_RCVBUF 0x1002
#define ZKN_SO_ERROR 0x1007
#define ZKN_SO_TYPE 0x1008
#define ZKN_TCP_NODELAY 0x0001    /* at level ZKN_IPPROTO_TCP */
#define ZKN_MSG_OOB 0x1
#define ZKN_MSG_PEEK 0x2
#define ZKN_F_GETFL 3
#define ZKN_F_SETFL 4
#define ZKN_O_NONBLOCK 0x4
#define ZKN_INADDR_NONE 0xFFFFFFFFu /* _inet_addr of a text that is no address */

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

/* Blocks that CopyHostent, CopyProtoent and CopyServent fill: the record,
 * then fixed regions that its pointers point into. The caller's block is at
 * least the published size. */
#define ZKN_COPY_NAME 84          /* a name of at most 83 characters */
#define ZKN_COPY_ALIASES 4
#define ZKN_COPY_ADDRESSES 5
#define ZKN_COPY_ADDRESS_BYTES 16 /* the longest address copied */
#define ZKN_COPY_ALIAS_TEXT 128   /* the alias texts, one after another */
#define ZKN_COPY_PROTO_NAME 32    /* a service's protocol name */

typedef struct zkn_hostent_copy {
    zkn_hostent host;
    char name[ZKN_COPY_NAME];
    char* aliases[ZKN_COPY_ALIASES + 1];
    char* addresses[ZKN_COPY_ADDRESSES + 1];
    char addressBytes[ZKN_COPY_ADDRESSES][ZKN_COPY_ADDRESS_BYTES];
    char aliasTexts[ZKN_COPY_ALIAS_TEXT];
} zkn_hostent_copy;

/* The same block on a network whose family is neither 2, 6 nor 17: the name
 * is followed by the two bytes of the DECnet address. */
typedef struct zkn_nodeent_copy {
    zkn_nodeent node;
    char nameAndAddress[ZKN_COPY_NAME + 2];
} zkn_nodeent_copy;

typedef struct zkn_protoent_copy {
    zkn_protoent proto;
    char name[ZKN_COPY_NAME];
    char* aliases[ZKN_COPY_ALIASES + 1];
    char aliasTexts[ZKN_COPY_ALIAS_TEXT];
} zkn_protoent_copy;

typedef struct zkn_servent_copy {
    zkn_servent serv;
    char name[ZKN_COPY_NAME];
    char* aliases[ZKN_COPY_ALIASES + 1];
    char aliasTexts[ZKN_COPY_ALIAS_TEXT];
    char proto[ZKN_COPY_PROTO_NAME];
} zkn_servent_copy;

#define ZKN_HOSTENT_COPY_SIZE sizeof(zkn_hostent_copy)
#define ZKN_PROTOENT_COPY_SIZE sizeof(zkn_protoent_copy)
#define ZKN_SERVENT_COPY_SIZE sizeof(zkn_servent_copy)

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

/* Socket calls: descriptors 0 to 255; -1 on failure with the error cell set. */
int _socket(int family, int type, int protocol, int* err);
int _accept(int s, struct sockaddr* addr, int* addrlen, int* err);
int _bind(int s, const struct sockaddr* addr, int addrlen, int* err);
int _connect(int s, const struct sockaddr* addr, int addrlen, int* err);
int _listen(int s, int backlog, int* err);
int _recv(int s, char* buf, int len, int flags, int* err);
int _recvfrom(int s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen, int* err);
int _send(int s, const char* buf, int len, int flags, int* err);
int _sendto(int s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen, int* err);
int _closesocket(int s, int* err);
int _shutdown(int s, int how, int* err);
int _fcntl(int s, int cmd, int arg, int* err);
int _getsockopt(int s, int level, int optname, char* optval, int* optlen, int* err);
int _setsockopt(int s, int level, int optname, const char* optval, int optlen, int* err);
int _getsockname(int s, struct sockaddr* addr, int* addrlen, int* err);
int _getpeername(int s, struct sockaddr* addr, int* addrlen, int* err);
/* Waits on descriptors of any networks; a NULL timeout is a poll. */
int _select(int nfds, zkn_fd_set* readfds, zkn_fd_set* writefds, zkn_fd_set* exceptfds, zkn_timeval* timeout,
            int* err);

/* Look-ups through the current network; records belong to the module (or to
 * the thread's host buffer when mapped) until the thread's next look-up. */
int _gethostname(char* name, int len, int* err);
zkn_hostent* _gethostbyname(const char* name, int* err);
zkn_hostent* _pgethostbyname(const char* name, int* err);
zkn_hostent* _gethostbyaddr(const char* addr, int len, int type, int* err);
zkn_protoent* _getprotobyname(const char* name, int* err);
zkn_protoent* _getprotobynumber(int number, int* err);
zkn_servent* _getservbyname(const char* name, const char* proto, int* err);
/* port in network byte order */
zkn_servent* _getservbyport(int port, const char* proto, int* err);

/* Pass-through to the current network's module (operation 2: its version). */
int _ZKNCall(int op, int a, int b, void* out, int* outlen, const char* text);

/* Address texts: dotted IPv4, or "area.node" on a DECnet network. The text
 * of _inet_ntoa is the thread's until its next call. */
uint32_t _inet_addr(const char* text);
const char* _inet_ntoa(uint32_t address);

/* Self-contained copies of look-up records into blocks of the published sizes. */
void CopyHostent(void* block, const zkn_hostent* src);
void CopyProtoent(void* block, const zkn_protoent* src);
void CopyServent(void* block, const zkn_servent* src);

/* Byte order, with the C library's signatures so that either may serve. */
#ifdef __cplusplus
#define ZKN_NOTHROW noexcept
#else
#define ZKN_NOTHROW
#endif
#ifndef htons
uint16_t htons(uint16_t value) ZKN_NOTHROW;
#endif
#ifndef ntohs
uint16_t ntohs(uint16_t value) ZKN_NOTHROW;
#endif
#ifndef htonl
uint32_t htonl(uint32_t value) ZKN_NOTHROW;
#endif
#ifndef ntohl
uint32_t ntohl(uint32_t value) ZKN_NOTHROW;
#endif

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
