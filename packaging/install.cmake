# Where an install puts things (cmake --install, make install, the Debian
# package): the programs in bin/ as vexa-intro and vexa-appform (names of the
# package's own: Debian's manpages already has an intro(1)), their data
# files in share/vexa (found from
# <bin>/../share/vexa), the recorder in lib/vexa, the web edition in
# share/vexa/web, the documents in share/doc/vexa.
include(GNUInstallDirs)
set(VEXA_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa)

foreach(program intro appform)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vexa-${program})
endforeach()
install(TARGETS vexa-inbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vpc_record LIBRARY DESTINATION lib/vexa)
install(FILES ${VEXA_DIST_DIR}/intro1.da1 ${VEXA_DIST_DIR}/intro1.da2 ${VEXA_DIST_DIR}/intro1.da3
        DESTINATION ${VEXA_DATA_DESTINATION})
if(VEXA_WEB)
  install(DIRECTORY ${VEXA_WEB_DIR}/ DESTINATION ${VEXA_DATA_DESTINATION}/web COMPONENT web)
endif()

# The Debian package's own copyright file stands in for the LICENSE there.
option(VEXA_INSTALL_LICENSE "Install LICENSE beside the documents" ON)
file(GLOB VEXA_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
# As in the source tree, so that the README's links hold.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VEXA_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/images DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
if(VEXA_INSTALL_LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
