# Helpers shared by every package: one library target per package, its unit tests, and the
# install/export of all libraries so that another CMake project can find_package(tagstore).
#
# Install components:
#   core       the libraries, their headers, the CMake package and tagstore.pc (the default)
#   messaging  the event messages (tagstore::gmessaging); a consumer needs Protobuf for them
#   testing    the disposable-server harness (api/pkg/testing) and the headers under any
#              package's testing/ directory; installed only with TAGSTORE_INSTALL_TESTING=ON
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME core)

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
  # Test hooks: a package under a testing/ directory (the harness), and a header in a testing/
  # directory of any package, belong to the testing component.
  set(testing_package FALSE)
  if(rel MATCHES "(^|/)testing(/|$)")
    set(testing_package TRUE)
  endif()
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(subdir ${header} DIRECTORY)
    set(destination ${CMAKE_INSTALL_INCLUDEDIR}/tagstore/${rel}/${subdir})
    if(testing_package OR subdir MATCHES "(^|/)testing(/|$)")
      if(TAGSTORE_INSTALL_TESTING)
        install(FILES ${header} DESTINATION ${destination} COMPONENT testing)
      endif()
    else()
      install(FILES ${header} DESTINATION ${destination})
    endif()
  endforeach()
  if(testing_package)
    set_property(GLOBAL APPEND PROPERTY TAGSTORE_TESTING_TARGETS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY TAGSTORE_TARGETS ${name})
  endif()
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
# Every test executable also links the event schemas whole, when they are built, so that their
# descriptors are registered with the protobuf runtime when the executable starts. OWN_MAIN: the sources hold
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testutil GTest::gmock GTest::gtest)
  if(TAGSTORE_BUILD_MESSAGING)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,gmessaging>")
  endif()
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

# Appends to the global property _TAGSTORE_LINK_ORDER the output names of the project's static
# libraries that `target` needs, each after every library that needs it (depth first, post
# order); imported targets are skipped.
function(_tagstore_visit_links target)
  get_property(visited GLOBAL PROPERTY _TAGSTORE_VISITED)
  if(target IN_LIST visited)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _TAGSTORE_VISITED ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT imported)
        _tagstore_visit_links(${dep})
      endif()
    endif()
  endforeach()
  if(type STREQUAL "STATIC_LIBRARY")
    get_target_property(output ${target} OUTPUT_NAME)
    set_property(GLOBAL APPEND PROPERTY _TAGSTORE_LINK_ORDER ${output})
  endif()
endfunction()

# tagstore.pc: the core for builds without CMake. The libraries are static, so Libs names each
# in the order a static link needs, and Requires brings in what they link. The prefix is found
# from the file's own place (${pcfiledir}), so the install tree can be moved.
function(tagstore_install_pkgconfig)
  set_property(GLOBAL PROPERTY _TAGSTORE_VISITED "")
  set_property(GLOBAL PROPERTY _TAGSTORE_LINK_ORDER "")
  _tagstore_visit_links(tagstore)
  get_property(order GLOBAL PROPERTY _TAGSTORE_LINK_ORDER)
  list(REVERSE order)
  list(TRANSFORM order PREPEND "-l")
  list(JOIN order " " TAGSTORE_PC_LIBS)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(TAGSTORE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH up /prefix/${pc_dir} /prefix)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(TAGSTORE_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tagstore.pc.in ${PROJECT_BINARY_DIR}/tagstore.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tagstore.pc DESTINATION ${pc_dir})
endfunction()

# Installs the libraries of the global property `property` as the export set `set_name`
# (tagstore::<name>) of install component `component`.
function(_tagstore_install_targets property set_name component)
  get_property(targets GLOBAL PROPERTY ${property})
  if(NOT targets)
    return()
  endif()
  install(TARGETS ${targets} EXPORT ${set_name}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tagstore)
  install(EXPORT ${set_name} NAMESPACE tagstore::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore COMPONENT ${component})
endfunction()

function(tagstore_install_export)
  _tagstore_install_targets(TAGSTORE_TARGETS tagstoreTargets core)
  _tagstore_install_targets(TAGSTORE_MESSAGING_TARGETS tagstoreMessagingTargets messaging)
  if(TAGSTORE_INSTALL_TESTING)
    _tagstore_install_targets(TAGSTORE_TESTING_TARGETS tagstoreTestingTargets testing)
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tagstoreConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tagstoreConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tagstoreConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tagstoreConfig.cmake
    ${PROJECT_BINARY_DIR}/tagstoreConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tagstore)
  tagstore_install_pkgconfig()
endfunction()
