# The installed folders (GNUInstallDirs), known before the settings header is
# written: the programs find the private library folder, their resources and
# their settings relative to their own place, so an installed tree can be
# moved.

# Multiarch library folder also under /usr/local, as Debian's loader expects.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# The private folder beside the framework library: the device libraries,
# libpacket, libqvplatform and libqvurl.
set(QV_PRIVATE_LIBDIR_NAME quovera)
set(QV_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${QV_PRIVATE_LIBDIR_NAME})
set(QV_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_DATADIR}/movelyn)
# The settings an administrator edits: /etc/movelyn for the prefix /usr,
# <prefix>/etc/movelyn otherwise (absolute: GNUInstallDirs puts /usr's
# configuration folder outside the prefix).
set(QV_INSTALL_FULL_SETTINGSDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/movelyn)
file(RELATIVE_PATH QV_PRIVATE_LIBDIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${QV_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH QV_RESOURCEDIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${QV_INSTALL_RESOURCEDIR})
file(RELATIVE_PATH QV_SETTINGSDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${QV_INSTALL_FULL_SETTINGSDIR})
