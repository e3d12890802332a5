# Installs the library as a CMake package (find_package(PraxLoad)) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(PRAXLOAD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PraxLoad)

# A host linked against a prefix of its own finds the libraries there at
# run time without LD_LIBRARY_PATH: the .pc files and the CMake package
# carry an rpath to the library folder. Not for /usr, whose folder the
# loader searches anyway (and Debian wants no rpath into it), nor for
# Windows, which has none.
if(WIN32 OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PRAXLOAD_PC_RPATH "")
  set(PRAXLOAD_CONFIG_RPATH OFF)
else()
  set(PRAXLOAD_PC_RPATH "-Wl,-rpath,\${libdir} ")
  set(PRAXLOAD_CONFIG_RPATH ON)
endif()

install(TARGETS PraxLoad EXPORT PraxLoadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # For MSVC hosts of the C interface: lib /def:libPraxLoad.def makes an
  # import library.
  install(FILES ${PROJECT_BINARY_DIR}/libPraxLoad.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/praxload
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT PraxLoadTargets
  NAMESPACE PraxLoad::
  DESTINATION ${PRAXLOAD_CMAKE_DIR})

# The simulator, as the optional component praxsim: static libraries and
# their headers under include/praxsim, in their own export set so that the
# library's package does not need them. The in-process host stands on
# the serial-line library (the component Serial).
if(TARGET praxsim)
  install(TARGETS praxsim praxline EXPORT PraxLoadSimTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT praxsim)
  install(FILES
    ${PROJECT_SOURCE_DIR}/sim/Device.h
    ${PROJECT_SOURCE_DIR}/sim/Faults.h
    ${PROJECT_SOURCE_DIR}/sim/InProcessHost.h
    ${PROJECT_SOURCE_DIR}/sim/Line.h
    ${PROJECT_SOURCE_DIR}/sim/VirtualClock.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/praxsim/sim COMPONENT praxsim)
  install(FILES ${PROJECT_SOURCE_DIR}/line/LineSetting.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/praxsim/line COMPONENT praxsim)
  install(EXPORT PraxLoadSimTargets
    NAMESPACE PraxLoad::
    DESTINATION ${PRAXLOAD_CMAKE_DIR} COMPONENT praxsim)
endif()

# The serial-line library, as the component Serial (PraxLoad::Serial) and
# the pkg-config package praxload-serial; its header is among the library's.
if(TARGET PraxLoadSerial)
  install(TARGETS PraxLoadSerial EXPORT PraxLoadSerialTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Serial
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Serial
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Serial)
  if(WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/libPraxLoadSerial.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Serial)
  endif()
  install(EXPORT PraxLoadSerialTargets
    NAMESPACE PraxLoad::
    DESTINATION ${PRAXLOAD_CMAKE_DIR} COMPONENT Serial)
endif()

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/PraxLoadConfig.cmake.in
  ${PROJECT_BINARY_DIR}/PraxLoadConfig.cmake
  INSTALL_DESTINATION ${PRAXLOAD_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/PraxLoadConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/PraxLoadConfig.cmake
  ${PROJECT_BINARY_DIR}/PraxLoadConfigVersion.cmake
  DESTINATION ${PRAXLOAD_CMAKE_DIR})

# Relative to the .pc file, so that an install under any --prefix works.
file(RELATIVE_PATH PRAXLOAD_PC_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/praxload.pc.in
  ${PROJECT_BINARY_DIR}/praxload.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/praxload.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET PraxLoadSerial)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/praxload-serial.pc.in
    ${PROJECT_BINARY_DIR}/praxload-serial.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/praxload-serial.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Serial)
endif()
