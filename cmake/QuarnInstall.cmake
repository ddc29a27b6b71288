# Installation layout of a host, relative to the prefix (normally /usr):
#   bin/            the programs (the agent starts quarnns, quarnos and
#                   quarns3 from "/usr/bin/")
#   lib/quarn/      our shared libraries (platform, authentication loader)
#   libexec/quarn/  the authentication modules ("/usr/libexec/quarn")
# Installed programs find the libraries through a relative run path, so a
# copy under any prefix (./run.sh installs into its QUARN_SYSROOT) runs
# without the build tree. Programs that this tree does not build yet are
# left out.
foreach(prog quarnns quarnos quarns3 quarncfg-service quarn-agent quarn-ctl quarn-s3-admin)
  if(TARGET ${prog})
    set_target_properties(${prog} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/quarn")
    install(TARGETS ${prog} RUNTIME DESTINATION bin)
  endif()
endforeach()
set_target_properties(dovranix_auth PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS qox_platform dovranix_auth LIBRARY DESTINATION lib/quarn)
foreach(module dovranix_auth_digest dovranix_auth_simple)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION libexec/quarn)
  endif()
endforeach()
