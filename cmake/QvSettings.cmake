# Build settings: each lives here once, with its default, and reaches the code
# through the generated header <qv_settings.h>. Tests read the same header.
set(QV_USB_VENDOR_ID "0x2F1A" CACHE STRING "USB vendor id of the armband maker")
# Lock files live in a directory no other user can write. Empty: "quovera/"
# in the user's runtime directory ($XDG_RUNTIME_DIR), else /tmp/quovera-<uid>/,
# or the user's ~/.cache/quovera/<host>/ when another user has that name.
set(QV_LOCK_DIR "" CACHE STRING "Directory of the per-armband lock files (empty: per-user)")
if(QV_LOCK_DIR STREQUAL "/tmp/quovera/")
  # the former shared default, which any user could take over
  set(QV_LOCK_DIR "" CACHE STRING "Directory of the per-armband lock files (empty: per-user)" FORCE)
endif()
set(QV_SETUP_MARKER_FILE "/tmp/movelyn-setup-mode" CACHE STRING "Marker file of the application's setup mode")
set(QV_PARTNER_SERVICE_NAMESPACE "http://ws.quendra.example/MovelynService" CACHE STRING "Partner service namespace URI (start of every SOAP action)")
set(QV_PARTNER_DATACONTRACT_NAMESPACE "http://schemas.datacontract.org/2004/07/Thornwick.Quovera.DataTypeLibary" CACHE STRING "Partner data-contract namespace URI")
set(QV_PARTNER_USER_AGENT "Movelyn/${PROJECT_VERSION} (Linux)" CACHE STRING "User-Agent of partner service requests")
set(QV_PARTNER_WEBSERVICE_URL "https://ws.quendra.example/MovelynService.svc" CACHE STRING "Partner service endpoint written to the movelyn-config resource")
# The desktop program: the partner's support telephone number (error screens),
# its help page, and its AppStream id, after which its desktop entry (the
# handler of the program's URL scheme) is named, so that the window, the
# entry and the metainfo match.
set(QV_PARTNER_SUPPORT_PHONE "1-800-555-0199" CACHE STRING "Partner support telephone number shown on the error screens")
set(QV_PARTNER_HELP_URL "https://www.quendra.example/movelyn/help" CACHE STRING "Partner help page opened from the help menu")
set(QV_MOVELYN_APPSTREAM_ID example.quendra.Movelyn)
unset(QV_MOVELYN_DESKTOP_ID CACHE)  # follows the AppStream id, no setting of its own
set(QV_MOVELYN_DESKTOP_ID "${QV_MOVELYN_APPSTREAM_ID}.desktop")
# Memory writes of the boot frames: the guard word the armband firmware checks
# (16-bit address and value) in the token library's protect frame and in the
# S-record library's merge-boot frame.
set(QV_MOVELYN_SDK_KEY "0123456789ABCDEF0123456789ABCDEF" CACHE STRING "SDK key (hex text) the desktop program opens its server session with")
set(QV_PROTECT_GUARD_ADDRESS "0x01F0" CACHE STRING "Guard address of the token library's protect frame")
set(QV_PROTECT_GUARD_VALUE "0xA55A" CACHE STRING "Guard value of the token library's protect frame")
set(QV_MERGEBOOT_GUARD_ADDRESS "0x01F2" CACHE STRING "Guard address of the merge-boot frame")
set(QV_MERGEBOOT_GUARD_VALUE "0x5AA5" CACHE STRING "Guard value of the merge-boot frame")

# USB serial drivers whose presence the USB port library reports: the FTDI
# driver (types 2 and 4) and the maker's own (types 8 and 16), looked up under
# this root directory (sysfs and the kernel's module lists).
set(QV_DRIVER_ROOT "/" CACHE STRING "Root directory under which kernel drivers are looked up")
set(QV_FTDI_DRIVER_NAME "ftdi_sio" CACHE STRING "Kernel driver of the FTDI-based armbands (USB types 2 and 4)")
set(QV_MAKER_DRIVER_NAME "cdc_acm" CACHE STRING "Kernel driver of the maker's armbands (USB types 8 and 16)")

# Data-processing service: the maker's API host gives the schema namespace
# (ns2) and the two binding namespaces (ns3, ns4). The service location
# itself comes only from the session configuration file.
set(QV_PROCESSING_API_HOST "api.quovera.example" CACHE STRING "Host name in the processing service's namespace URIs")
set(QV_PROCESSING_NS2 "http://${QV_PROCESSING_API_HOST}/xsd" CACHE STRING "Schema namespace of the processing service")
set(QV_PROCESSING_NS3 "${QV_PROCESSING_API_HOST}/APIServiceSOAP12Binding" CACHE STRING "Namespace of the processing service's SOAP 1.2 binding")
set(QV_PROCESSING_NS4 "${QV_PROCESSING_API_HOST}/APIServiceSOAP11Binding" CACHE STRING "Namespace of the processing service's SOAP 1.1 binding")

# Installed folders, relative to the program's folder.
include(${CMAKE_CURRENT_LIST_DIR}/QvInstallDirs.cmake)

# Every setting above is defined before the header is written.
configure_file(${CMAKE_SOURCE_DIR}/config/qv_settings.h.in ${CMAKE_BINARY_DIR}/include/qv_settings.h @ONLY)
add_library(qv_settings INTERFACE)
target_include_directories(qv_settings INTERFACE ${CMAKE_BINARY_DIR}/include)
