/*
 * What netlayer requires of a transport module and of a mapping library.
 *
 * A transport module exports the routines below by name (any may be missing
 * but _dllInitTransport; the calls that need a missing one fail) and carries
 * string-table entry 258 (its kve_string_table export), whose first character
 * must be the first character of the library version, "3". Its socket
 * numbers are its own; only 0 to 255 can take part in _select. Every err
 * argument points at the client's error cell, set on failure.
 *
 * A mapping library exports its mapping entry as ordinal 1 (the export
 * kve_ordinal_1); it translates addresses between the client's form and the
 * transport's form and returns 0 when it has done the operation.
 */
#ifndef NETLAYER_MODULE_H
#define NETLAYER_MODULE_H

#include "netlayer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module's version entry in its string table. */
#define ZKN_MODULE_VERSION_STRING 258

typedef int (*ZKN_dllInitTransport)(const char* privateText);
typedef int (*ZKN_dllDeInitTransport)(void);
typedef int (*ZKN_dllaccept)(int s, struct sockaddr* addr, int* addrlen, int* err);
typedef int (*ZKN_dllbind)(int s, const struct sockaddr* addr, int addrlen, int* err);
typedef int (*ZKN_dllclose)(int s, int* err);
typedef int (*ZKN_dllconnect)(int s, const struct sockaddr* addr, int addrlen, int* err);
typedef int (*ZKN_dllfcntl)(int s, int cmd, int arg, int* err);
typedef int (*ZKN_dllgetpeername)(int s, struct sockaddr* addr, int* addrlen, int* err);
typedef int (*ZKN_dllgetsockname)(int s, struct sockaddr* addr, int* addrlen, int* err);
typedef int (*ZKN_dllgetsockopt)(int s, int level, int optname, char* optval, int* optlen, int* err);
typedef int (*ZKN_dlllisten)(int s, int backlog, int* err);
typedef int (*ZKN_dllrecv)(int s, char* buf, int len, int flags, int* err);
typedef int (*ZKN_dllrecvfrom)(int s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen, int* err);
typedef int (*ZKN_dllselect)(int nfds, zkn_fd_set* readfds, zkn_fd_set* writefds, zkn_fd_set* exceptfds,
                             zkn_timeval* timeout, int* err);
typedef int (*ZKN_dllsend)(int s, const char* buf, int len, int flags, int* err);
typedef int (*ZKN_dllsendto)(int s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen,
                             int* err);
typedef int (*ZKN_dllsetsockopt)(int s, int level, int optname, const char* optval, int optlen, int* err);
typedef int (*ZKN_dllshutdown)(int s, int how, int* err);
typedef int (*ZKN_dllsocket)(int family, int type, int protocol, int* err);
typedef int (*ZKN_dllgethostname)(char* name, int len, int* err);
typedef zkn_hostent* (*ZKN_dllgethostbyname)(const char* name, int* err);
typedef zkn_hostent* (*ZKN_dllpgethostbyname)(const char* name, int* err);
typedef zkn_hostent* (*ZKN_dllgethostbyaddr)(const char* addr, int len, int type, int* err);
typedef zkn_protoent* (*ZKN_dllgetprotobyname)(const char* name, int* err);
typedef zkn_protoent* (*ZKN_dllgetprotobynumber)(int number, int* err);
typedef zkn_servent* (*ZKN_dllgetservbyname)(const char* name, const char* proto, int* err);
typedef zkn_servent* (*ZKN_dllgetservbyport)(int port, const char* proto, int* err);
/* Operation 2 is the version query: a zero-ended text of at most 7
 * characters in the 8-byte out buffer. */
typedef int (*ZKN_dllzkncall)(int op, int a, int b, void* out, int* outlen, const char* text);

/* Mapping operations. */
#define MAP_OUTGOING 3 /* a1 client address, a2 its length, a3 work buffer, a4 int* work length, a5 int* err */
#define MAP_INCOMING 4 /* a1 transport address, a2 its length, a3 client buffer, a4 int* client length, a5 int* err */
#define MAP_HOSTENT 5  /* a1 transport's host record, a3 host buffer, a4 int* its length, a5 int* err */
#define MAP_INIT 6     /* a1 net key, a4 int* transport address length (1 to 28), a5 work area */
#define MAP_HOSTADDR 8 /* a1 input host record, a3 output host record, a5 int* err */

#define ZKN_MAP_WORK_SIZE 26      /* MAP_OUTGOING's work buffer */
#define ZKN_MAP_INIT_AREA_SIZE 140 /* MAP_INIT's work area */
#define ZKN_ADDRESS_MAX 28        /* the longest transport-form address */

typedef int (*ZKNMapEntry)(int operation, const void* a1, int a2, void* a3, int* a4, void* a5);

#ifdef __cplusplus
}
#endif

#endif
