# Install rules shared by every program and run-time library of the system.
#
# Layout below the prefix: sbin/agentd; bin/agentrun; lib/kve/bin/ for the
# configuration tools, which package scripts run by name (the unit puts that
# folder on the service's PATH) and which stay off every user's PATH, as
# `rebootnt` typed by hand switches the machine off; lib/kve/ for the
# libraries the programs load by name at run time; share/kve/nls/ for the
# message catalogues; share/doc/kve-agent/ for the copyright and changelog;
# etc/kveagent.cfg.sample; and lib/systemd/system/kve-agent.service.
#
# Every target that an install rule installs is also a dependency of the
# target install_contents, which builds what an install or the Debian
# package holds and nothing else (no test, no benchmark).
set(KVE_TOOL_DIR lib/kve/bin)
add_custom_target(install_contents)

# kve_install_program(target [SBIN | TOOL]): installs a program into bin
# (sbin with SBIN, lib/kve/bin with TOOL). It carries the run path of the
# folder lib/kve, so that a library it loads by name ("GAUGEBAR.DLL") is
# found in the installed tree.
function(kve_install_program target)
  cmake_parse_arguments(P "SBIN;TOOL" "" "" ${ARGN})
  if(P_TOOL)
    set(destination ${KVE_TOOL_DIR})
    set(runpath "$ORIGIN/..")
  elseif(P_SBIN)
    set(destination sbin)
    set(runpath "$ORIGIN/../lib/kve")
  else()
    set(destination bin)
    set(runpath "$ORIGIN/../lib/kve")
  endif()
  # The build tree gets the same run path (the build's library folder does
  # not exist, and a program finds its libraries beside itself first): no
  # placeholder path is left for the install to rewrite.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  add_dependencies(install_contents ${target})
endfunction()

# kve_install_library(target): installs a shared library that programs load
# by name into lib/kve: libgaugebar.so, libnetlayer.so and its transport
# module libtcpxport.so.
function(kve_install_library target)
  install(TARGETS ${target} LIBRARY DESTINATION lib/kve)
  add_dependencies(install_contents ${target})
endfunction()
