# One static library per source directory, linked whole into libmorvo.so and into the
# directory's own test executable.
#
#   morvo_library(<name> [TEST_ONLY | UNSHIPPED] [THREADED] [HOT] [TSAN_FILTER <gtest filter>]
#                 [TSAN_TESTS <test files...>] [SHARDS <n>] [COST <n>] [PROCESSORS <n>]
#                 [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES <extra...>]
#                 [EXCLUDE <files...>])
#
# TEST_ONLY libraries (test support, peers, servers) stay out of libmorvo.so. So do UNSHIPPED
# ones: the kit's code for another process (the broadcast extension's side of screen sharing)
# or with no user in the kit yet; they are built, tested and layering-checked like the rest.
# Sources are the directory's *.cc files except *_test.cc, *_fuzz.cc and *_bench.cc.
# Tests are the *_test.cc files; a directory with tests gets the executable
# morvo_<name>_tests, registered with CTest as one test, or, with SHARDS n, as n tests
# (morvo_<name>_tests_0 ...) that each run every n-th test case, so CTest spreads a long
# executable over the cores. THREADED marks a library whose tests run threads (the library's
# own, or callers' stand-ins on several threads): its tests also run under ThreadSanitizer
# (CTest label "tsan", built by the target morvo_tsan_tests). A library whose tests all run on
# the test's one thread gets no label, even if several threads call it in the kit: a run on
# one thread cannot race, and its callers' threaded tests cover those calls. TSAN_FILTER limits
# the run to the test cases that start threads, for libraries whose other tests are long
# single-threaded computations; TSAN_TESTS names the test files that hold those cases, the only
# ones that build then compiles. HOT marks a library whose own code does the long computations
# of its tests and of a push (coding, audio processing): it keeps the build's optimisation where
# the others take MORVO_COLD_COMPILE_OPTIONS. PROCESSORS n reserves n of CTest's -j slots for
# each of the library's tests: real-time pushes whose checks count frames need the cores they
# assume (on a two-core machine they run alone).
function(morvo_library name)
  cmake_parse_arguments(ARG "TEST_ONLY;UNSHIPPED;THREADED;HOT" "TSAN_FILTER;SHARDS;COST;PROCESSORS"
                        "DEPS;TEST_DEPS;SOURCES;EXCLUDE;TSAN_TESTS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    elseif(base MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_sources ${src})
    elseif(base MATCHES "_bench\\.cc$")
      # built by bench/
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  list(APPEND lib_sources ${ARG_SOURCES})
  # The ThreadSanitizer build compiles only the test files that hold the filtered cases.
  if(MORVO_TSAN AND ARG_TSAN_TESTS)
    list(TRANSFORM ARG_TSAN_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(test_sources ${ARG_TSAN_TESTS})
  endif()

  set(target morvo_${name})
  add_library(${target} STATIC ${lib_sources})
  # Hidden by default: libmorvo.so exports only what the public headers mark MORVO_EXPORT.
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(MORVO_COLD_COMPILE_OPTIONS AND NOT ARG_HOT)
    target_compile_options(${target} PRIVATE ${MORVO_COLD_COMPILE_OPTIONS})
  endif()
  if(NOT ARG_TEST_ONLY AND NOT ARG_UNSHIPPED)
    set_property(GLOBAL APPEND PROPERTY MORVO_LIBRARIES ${target})
  endif()

  if(MORVO_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    set_target_properties(${target}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE
                                                     ${MORVO_TEST_UNITY_BATCH})
    if(MORVO_TEST_COMPILE_OPTIONS)
      target_compile_options(${target}_tests PRIVATE ${MORVO_TEST_COMPILE_OPTIONS})
    endif()
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Tests open fixtures through this path, so they run from any directory.
    target_compile_definitions(${target}_tests PRIVATE
                               MORVO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
    # One CTest test per executable (or per shard): a process per test case would pay the sanitizer
    # start-up (and, for GL, the driver start-up) hundreds of times.
    set(env)
    if(ARG_THREADED AND MORVO_TSAN AND ARG_TSAN_FILTER)
      list(APPEND env "GTEST_FILTER=${ARG_TSAN_FILTER}")
    endif()
    if(ARG_SHARDS GREATER 1)
      math(EXPR last "${ARG_SHARDS} - 1")
      set(cases)
      foreach(i RANGE ${last})
        list(APPEND cases ${target}_tests_${i})
      endforeach()
    else()
      set(cases ${target}_tests)
    endif()
    set(i 0)
    foreach(test IN LISTS cases)
      add_test(NAME ${test} COMMAND ${target}_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
      # Inputs that tests make with outside programs (encoder clips) are kept here, made once.
      set(test_env ${env} MORVO_TEST_CACHE_DIR=${PROJECT_BINARY_DIR}/test_cache)
      if(ARG_SHARDS GREATER 1)
        list(APPEND test_env GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${i})
        math(EXPR i "${i} + 1")
      endif()
      set_tests_properties(${test} PROPERTIES TIMEOUT 600 ENVIRONMENT "${test_env}")
      # A fresh tree has no timings yet: ctest starts the tests with the highest cost first,
      # so the long ones do not run last on a small machine.
      if(ARG_COST)
        set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
      endif()
      if(ARG_PROCESSORS)
        set_tests_properties(${test} PROPERTIES PROCESSORS ${ARG_PROCESSORS})
      endif()
      if(ARG_THREADED)
        set_tests_properties(${test} PROPERTIES LABELS tsan)
      endif()
    endforeach()
    if(ARG_THREADED)
      set_property(GLOBAL APPEND PROPERTY MORVO_TSAN_TESTS ${target}_tests)
    endif()
  endif()

  if(MORVO_FUZZ)
    if(fuzz_sources AND MORVO_FUZZ_OWNER_OPTIONS)
      target_compile_options(${target} PRIVATE ${MORVO_FUZZ_OWNER_OPTIONS})
    endif()
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_compile_options(${fuzz_name} PRIVATE ${MORVO_FUZZ_OWNER_OPTIONS})
      target_link_libraries(${fuzz_name} PRIVATE ${target})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      add_dependencies(morvo_fuzzers ${fuzz_name})
    endforeach()
  endif()
endfunction()

# The kit itself: every subsystem library, whole, in one shared object.
function(morvo_shared_library)
  get_property(libs GLOBAL PROPERTY MORVO_LIBRARIES)
  add_library(morvo SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  # Raw flags rather than the WHOLE_ARCHIVE feature: the archives also reach the link as
  # each other's dependencies, which the feature refuses.
  target_link_libraries(morvo PRIVATE -Wl,--whole-archive ${libs} -Wl,--no-whole-archive)
  # A host sees the public headers only.
  target_include_directories(morvo PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(morvo PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON
                        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/morvo.map)
  target_compile_features(morvo PUBLIC cxx_std_17)
  # The version script keeps the exported list to the public classes' own symbols.
  target_link_options(morvo PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/morvo.map)
endfunction()

# `cmake --install`: the library (with its SONAME link), the public headers, morvo.pc and the
# CMake package (find_package(morvo) gives morvo::morvo). Both files find the prefix relative to
# where they are installed, so `cmake --install --prefix` can put the tree anywhere.
function(morvo_install)
  include(CMakePackageConfigHelpers)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvo)
  install(TARGETS morvo EXPORT morvoTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/morvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT morvoTargets NAMESPACE morvo:: DESTINATION ${cmake_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/morvoConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/morvoConfig.cmake
                                INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvoConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/morvoConfig.cmake
                ${PROJECT_BINARY_DIR}/morvoConfigVersion.cmake DESTINATION ${cmake_dir})
  file(RELATIVE_PATH MORVO_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/morvo.pc.in ${PROJECT_BINARY_DIR}/morvo.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/morvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The test executables of the THREADED libraries, so a ThreadSanitizer build compiles only
# what they link.
function(morvo_threaded_tests_target)
  add_custom_target(morvo_tsan_tests)
  get_property(tests GLOBAL PROPERTY MORVO_TSAN_TESTS)
  if(tests)
    add_dependencies(morvo_tsan_tests ${tests})
  endif()
endfunction()

# libyuv ships no pkg-config file: one imported target for every directory that converts pixels.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(morvo_libyuv INTERFACE IMPORTED GLOBAL)
target_include_directories(morvo_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(morvo_libyuv INTERFACE ${LIBYUV_LIBRARY})

# Lets the tests of `test_target` count heap allocations (testing/allocation_counter).
function(morvo_count_allocations test_target)
  if(TARGET ${test_target})
    target_link_options(${test_target} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc
                        -Wl,--wrap=realloc -Wl,--wrap=_Znwm)
    target_link_libraries(${test_target} PRIVATE morvo_allocation_counter)
  endif()
endfunction()
