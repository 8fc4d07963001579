# The library's exports with their ordinals. The version script exports these
# names, and ordinal n also as kve_ordinal_<n> (how a client loads an export
# by ordinal here), plus the string table kve_string_table.
set(NETLAYER_EXPORTS
  1 EnumZKNNets
  2 InitSocketLibrary
  3 DeinitSocketLibrary
  12 DllMain
  31 ZKNTrace
  32 ZKNTraceLongHex
  33 ZKNTraceStringHex
  34 ZKNTraceIPAddr
  35 ZKNTraceExit
  45 _ZKNCall
  46 SetDefaultXport
  47 EnumTransports
)
