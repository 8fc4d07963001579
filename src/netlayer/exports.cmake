# The library's exports with their ordinals. The version script exports these
# names, and ordinal n also as kve_ordinal_<n> (how a client loads an export
# by ordinal here), plus the string table kve_string_table.
set(NETLAYER_EXPORTS
  1 EnumZKNNets
  2 InitSocketLibrary
  3 DeinitSocketLibrary
  5 _accept
  6 _bind
  7 _connect
  8 _listen
  9 _recv
  10 _select
  11 _send
  12 DllMain
  13 _closesocket
  14 _shutdown
  15 _fcntl
  16 _getsockopt
  17 _setsockopt
  18 _recvfrom
  19 _sendto
  22 _getsockname
  23 _getpeername
  24 _gethostbyname
  25 htons
  26 ntohs
  27 ntohl
  28 htonl
  29 _inet_addr
  30 _inet_ntoa
  31 ZKNTrace
  32 ZKNTraceLongHex
  33 ZKNTraceStringHex
  34 ZKNTraceIPAddr
  35 ZKNTraceExit
  36 _gethostbyaddr
  37 _getprotobyname
  38 _getprotobynumber
  39 _getservbyname
  40 _getservbyport
  41 _pgethostbyname
  42 CopyHostent
  43 CopyServent
  44 CopyProtoent
  45 _gethostname
  46 SetDefaultXport
  47 EnumTransports
  48 _ZKNCall
  49 _socket
)
