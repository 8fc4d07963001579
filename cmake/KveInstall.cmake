# Install rules shared by every program and run-time library of the system.
#
# Layout below the prefix: sbin/agentd; bin/agentrun and every configuration
# tool; lib/kve/ for the libraries the programs load by name at run time;
# share/kve/nls/ for the message catalogues; etc/kveagent.cfg.sample; and
# lib/systemd/system/kve-agent.service.

# kve_install_program(target [SBIN]): installs a program into bin (sbin with
# SBIN). It carries the run path $ORIGIN/../lib/kve, so that a library it
# loads by name ("GAUGEBAR.DLL") is found in the installed tree.
function(kve_install_program target)
  cmake_parse_arguments(P "SBIN" "" "" ${ARGN})
  # The build tree gets the same run path (the build's library folder does
  # not exist, and a program finds its libraries beside itself first): no
  # placeholder path is left for the install to rewrite.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/kve" BUILD_WITH_INSTALL_RPATH ON)
  if(P_SBIN)
    install(TARGETS ${target} RUNTIME DESTINATION sbin)
  else()
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endfunction()

# kve_install_library(target): installs a shared library that programs load
# by name into lib/kve: libgaugebar.so, libnetlayer.so and its transport
# module libtcpxport.so.
function(kve_install_library target)
  install(TARGETS ${target} LIBRARY DESTINATION lib/kve)
endfunction()
