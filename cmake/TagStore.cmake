# Helpers shared by every package: one library target per package, its unit tests, and the
# install/export of all libraries so that another CMake project can find_package(tagstore).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAGSTORE_WARNINGS -Wall -Wextra -Wpedantic)

macro(tagstore_add_package dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# tagstore_library(<name> SOURCES ... HEADERS ... DEPS ... [PRIVATE_DEPS ...])
# A library without SOURCES is header-only (an INTERFACE target).
function(tagstore_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES} ${ARG_HEADERS})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME tagstore_${name})
    target_compile_options(${name} PRIVATE ${TAGSTORE_WARNINGS})
    target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tagstore>)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_features(${name} PUBLIC cxx_std_20)
  else()
    add_library(${name} INTERFACE ${ARG_HEADERS})
    target_include_directories(${name} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tagstore>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_compile_features(${name} INTERFACE cxx_std_20)
  endif()
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name})
  add_library(tagstore::${name} ALIAS ${name})
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tagstore/${rel}/${subdir})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAGSTORE_TARGETS ${name})
endfunction()

# Registers a test that needs a server a second time, as `<name>.memory` with the label
# `memory`, on the in-memory server: every server-backed suite runs on two independent server
# implementations. The first registration keeps MONGO_TEST_BACKEND as the caller set it.
function(tagstore_add_memory_test name)
  get_test_property(${name} LABELS labels)
  if(NOT "server" IN_LIST labels)
    return()
  endif()
  get_test_property(${name} TIMEOUT timeout)
  add_test(NAME ${name}.memory COMMAND ${ARGN})
  set_tests_properties(${name}.memory PROPERTIES
    LABELS "${labels};memory" TIMEOUT ${timeout} ENVIRONMENT MONGO_TEST_BACKEND=memory)
endfunction()

# tagstore_test(<name> SOURCES ... DEPS ... [LABELS ...] [ARGS ...] [MEMORY_ARGS ...] [OWN_MAIN])
# Every test executable also links the event schemas whole, so that their descriptors are
# registered with the protobuf runtime when the executable starts. OWN_MAIN: the sources hold
# main(); ARGS go to the executable when CTest runs it (MEMORY_ARGS instead, when given, on
# the in-memory server). A test labelled `server` runs on the
# in-memory server too (tagstore_add_memory_test).
function(tagstore_test name)
  if(NOT TAGSTORE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS;LABELS;ARGS;MEMORY_ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TAGSTORE_WARNINGS})
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gmock_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testutil GTest::gmock GTest::gtest
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,gmessaging>")
  add_test(NAME ${name} COMMAND ${name} ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_MEMORY_ARGS)
    tagstore_add_memory_test(${name} ${name} ${ARG_MEMORY_ARGS})
  else()
    tagstore_add_memory_test(${name} ${name} ${ARG_ARGS})
  endif()
endfunction()

function(tagstore_install_export)
  get_property(targets GLOBAL PROPERTY TAGSTORE_TARGETS)
  install(TARGETS ${targets} EXPORT tagstoreTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tagstore)
  install(EXPORT tagstoreTargets NAMESPACE tagstore::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tagstoreConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tagstoreConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tagstoreConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tagstoreConfig.cmake
    ${PROJECT_BINARY_DIR}/tagstoreConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore)
endfunction()
