# Installed layout (cmake --install; debian/ splits it into three packages):
#   bin/movelyn
#   lib/<triplet>/libQuoveraSDKembedded.so.<version> (with its SONAME link)
#   lib/<triplet>/quovera/   the device libraries, libpacket, libqvplatform
#                            and libqvurl: private, found by relative RPATHs
#                            and by the library directory search
#   include/quovera/         the public C headers
#   lib/<triplet>/pkgconfig/quovera-sdk.pc
#   share/movelyn/           the program's images
#   etc/movelyn/             qvserver.conf and movelyn-config.plist (/etc/movelyn
#                            for the prefix /usr)
#   share/applications, share/icons/hicolor, share/metainfo, lib/udev/rules.d
# The staged build tree (stage/) keeps its layout; its RUNPATHs, relative to
# $ORIGIN as the installed ones, lead to stage/bin/lib (qv_stage_runpaths).

set(QV_FRAMEWORK_VERSION ${PROJECT_VERSION})
set(QV_FRAMEWORK_SOVERSION ${PROJECT_VERSION_MAJOR})
set(QV_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING "udev rules folder, relative to the prefix")

# $ORIGIN-relative search path from one installed folder to another.
function(qv_origin_rpath out from to)
  file(RELATIVE_PATH rel /${from} /${to})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Everything the private folder holds.
set(QV_PRIVATE_LIBRARIES packet qvplatform qvurl qvusborvio5 qvcommorvio5 qvfirmwareorvio5
  qvserialorvio24 qvserialorvio25 qvserialorvio26 qvupgradeorvio24 qvupgradeorvio25 qvupgradeorvio26)
set_target_properties(${QV_PRIVATE_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${QV_PRIVATE_LIBRARIES} LIBRARY DESTINATION ${QV_INSTALL_PRIVATE_LIBDIR} NAMELINK_SKIP)

qv_origin_rpath(rp ${CMAKE_INSTALL_LIBDIR} ${QV_INSTALL_PRIVATE_LIBDIR})
set_target_properties(QuoveraSDKembedded PROPERTIES
  VERSION ${QV_FRAMEWORK_VERSION} SOVERSION ${QV_FRAMEWORK_SOVERSION} INSTALL_RPATH "${rp}")
install(TARGETS QuoveraSDKembedded LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quovera DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# relative to its own place, so the same file serves any prefix
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QV_PC_PREFIX_FROM_PCDIR "${QV_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quovera-sdk.pc.in ${CMAKE_BINARY_DIR}/quovera-sdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quovera-sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The armband's serial port: the logged-in user's, and no modem probing.
string(TOLOWER "${QV_USB_VENDOR_ID}" qv_vendor)
string(REGEX REPLACE "^0x" "" QV_UDEV_VENDOR_ID "${qv_vendor}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/70-quovera-armband.rules.in ${CMAKE_BINARY_DIR}/70-quovera-armband.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/70-quovera-armband.rules DESTINATION ${QV_INSTALL_UDEVRULESDIR})
string(TOUPPER "${QV_UDEV_VENDOR_ID}" QV_UDEV_VENDOR_ID_UPPER)

configure_file(${CMAKE_SOURCE_DIR}/source/Movelyn/movelyn.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/${QV_MOVELYN_APPSTREAM_ID}.metainfo.xml @ONLY)
get_directory_property(MOVELYN_IMAGE_FILES DIRECTORY ${CMAKE_SOURCE_DIR}/source/Movelyn DEFINITION MOVELYN_IMAGE_FILES)
qv_origin_rpath(rp_private ${CMAKE_INSTALL_BINDIR} ${QV_INSTALL_PRIVATE_LIBDIR})
set_target_properties(movelyn PROPERTIES INSTALL_RPATH "${rp_private}")
install(TARGETS movelyn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MOVELYN_IMAGE_FILES} DESTINATION ${QV_INSTALL_RESOURCEDIR})
install(FILES ${QV_STAGE_DIR}/bin/movelyn-config.plist ${QV_STAGE_DIR}/bin/qvserver.conf
  DESTINATION ${QV_INSTALL_FULL_SETTINGSDIR})
install(FILES ${QV_STAGE_DIR}/share/applications/${QV_MOVELYN_DESKTOP_ID} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/source/Movelyn/movelyn.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/${QV_MOVELYN_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

if(QV_BUILD_TESTS AND NOT QV_PACKAGE_TESTS_ONLY)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging/tests ${CMAKE_BINARY_DIR}/packaging/tests)
endif()
