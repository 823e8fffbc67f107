# Shared build settings and helpers for every target of the project.

set(DRAVEL_WARNINGS -Wall -Wextra)
if(DRAVEL_WERROR)
    list(APPEND DRAVEL_WARNINGS -Werror)
    # g++ 12 at -O3 reports overlaps and out-of-bounds copies inside the standard library's own string
    # and vector code (its bugs 105329 and 107852), so a release build with -Werror would fail on
    # library code: there these warnings stay warnings.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        list(APPEND DRAVEL_WARNINGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
    endif()
endif()

add_library(dravel_flags INTERFACE)
target_compile_options(dravel_flags INTERFACE ${DRAVEL_WARNINGS} -ffp-contract=off -fno-omit-frame-pointer)
target_include_directories(dravel_flags INTERFACE ${PROJECT_SOURCE_DIR})

if(DRAVEL_SANITIZE STREQUAL "address")
    set(DRAVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(DRAVEL_SANITIZE STREQUAL "thread")
    set(DRAVEL_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT DRAVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "DRAVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(DRAVEL_SANITIZER_FLAGS)
    add_compile_options(${DRAVEL_SANITIZER_FLAGS})
    add_link_options(${DRAVEL_SANITIZER_FLAGS})
endif()

# The fuzz build instruments every library for coverage, not only the fuzzers' own files: without it
# a fuzzer cannot tell which inputs reach new code in the library it tests and mutates blind. Every
# program links the coverage runtime that the instrumented code calls.
if(DRAVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "DRAVEL_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=fuzzer-no-link)
endif()

# The libraries whose symbols the game module resolves against the executable. Each subsystem
# folder adds its library with dravel_runtime_library().
set_property(GLOBAL PROPERTY DRAVEL_RUNTIME_LIBRARIES "")

function(dravel_runtime_library name)
    set_property(GLOBAL APPEND PROPERTY DRAVEL_RUNTIME_LIBRARIES ${name})
endfunction()

# Links every runtime library whole (no exported symbol may be dropped) and exports the
# executable's symbols. The link is made once every folder has registered its library.
# dravel_link_runtime(target [RELEASE lib]): RELEASE names the guest module table built from a
# release data file (default dravel_release, the one of DRAVEL_RELEASE_DATA).
function(dravel_link_runtime target)
    cmake_parse_arguments(L "" "RELEASE" "" ${ARGN})
    if(NOT L_RELEASE)
        set(L_RELEASE dravel_release)
    endif()
    # Deferred arguments are expanded when the call runs, so the names are baked in here.
    cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _dravel_link_runtime_now [[${target}]] [[${L_RELEASE}]])")
endfunction()

# Orders the runtime libraries so that each comes before the registered libraries it links: the
# link then never repeats one after its dependents, and a library linked whole twice would define
# its symbols twice.
function(_dravel_dependents_first out)
    set(remaining ${ARGN})
    set(ordered)
    while(remaining)
        set(next "")
        foreach(lib ${remaining})
            set(linked FALSE)
            foreach(other ${remaining})
                get_target_property(deps ${other} LINK_LIBRARIES)
                if(NOT other STREQUAL lib AND deps AND lib IN_LIST deps)
                    set(linked TRUE)
                endif()
            endforeach()
            if(NOT linked)
                set(next ${lib})
                break()
            endif()
        endforeach()
        if(next STREQUAL "")
            list(GET remaining 0 next)
        endif()
        list(APPEND ordered ${next})
        list(REMOVE_ITEM remaining ${next})
    endwhile()
    set(${out} ${ordered} PARENT_SCOPE)
endfunction()

function(_dravel_link_runtime_now target release)
    target_link_libraries(${target} PRIVATE ${release} dravel_run)
    get_property(registered GLOBAL PROPERTY DRAVEL_RUNTIME_LIBRARIES)
    _dravel_dependents_first(libs ${registered})
    foreach(lib ${libs})
        target_link_libraries(${target} PRIVATE ${lib})
        # Every occurrence of the library, also through another library's dependencies.
        set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${lib} WHOLE_ARCHIVE)
    endforeach()
    target_link_libraries(${target} PRIVATE dravel_flags Threads::Threads ${CMAKE_DL_LIBS})
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# The programs lie in the build as in an installation: bin/ holds dravel-native, dravel-amber and
# dravel-launcher, and share/dravel beside it their resources, so that the start program finds
# dravel-native beside itself. The fixture build's programs form a tree of their own, fixtures/bin.
# dravel_program_layout(target folder [file name])
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/share/dravel)
function(dravel_program_layout target folder)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${folder})
    if(ARGC GREATER 2)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARGV2})
    endif()
endfunction()

# The headers nearly every test includes, parsed once where clang compiles the tests: each test
# program's sources reuse the precompiled header of dravel_test_headers, a program built with the
# tests' own flags (a precompiled header serves only compilations with the same flags). Under clang,
# parsing GoogleTest and the standard library is a third of a test source's compile. g++ compiles
# each test source as it stands, as a build by hand does: a header put before every source would hide
# one that does not compile by itself (the normal build of scripts/test is the check of that). There
# it would save about a quarter of each test source's compile at -O0, a minute and a half of that build
# on two processors. The header also declares dravel::build_path (cmake/build_paths.h, below).
set(DRAVEL_TEST_COMPILE_OPTIONS "" CACHE STRING
    "Compile options of the test programs' own sources, after the build type's (scripts/test compiles them at -O0: the code they test keeps the build type's optimisation)")
set(DRAVEL_TEST_HEADERS_PRECOMPILED OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang takes the precompiled header as g++ would, through the driver's -include (which finds the
    # .pch beside the header): ccache writes that path relative to the source root, but not one passed
    # through -Xclang as CMake passes it for clang, so a clone in another folder would miss every test
    # source.
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
    set(DRAVEL_TEST_HEADERS_PRECOMPILED ON)
    add_executable(dravel_test_headers ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
    target_link_libraries(dravel_test_headers PRIVATE dravel_flags GTest::gtest GTest::gtest_main)
    target_compile_options(dravel_test_headers PRIVATE ${DRAVEL_TEST_COMPILE_OPTIONS})
    target_precompile_headers(dravel_test_headers PRIVATE
        <gtest/gtest.h>
        <algorithm> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
        <fstream> <functional> <map> <memory> <optional> <random> <set> <sstream> <string> <thread> <vector>
        ${PROJECT_SOURCE_DIR}/cmake/build_paths.h)
    if(CCACHE_PROGRAM)
        set_target_properties(dravel_test_headers PROPERTIES
            CXX_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/pch_fingerprint;${PROJECT_SOURCE_DIR}")
    endif()
endif()

# dravel_test(NAME SOURCES ... [LIBS ...] [LABELS unit|gl|slow] [RUNTIME] [TIMEOUT s] [SHARDS n]
#             [EACH_TEST_ALONE])
# RUNTIME links the whole runtime as dravel-native does (for tests that load a game module or
# need the exported data).
# CTest runs the program's tests in one process: a process of its own for each test cost more than
# the tests themselves (the loader, the sanitizers' start and leak check at exit, and memory faulted
# afresh by every test), about two fifths of the processor time of the sanitizer stage's tests.
# SHARDS n splits a long program into n CTest tests (GoogleTest's sharding: a test in every n-th),
# which CTest starts before the others, so that they run beside each other and beside the rest.
# EACH_TEST_ALONE keeps a process of its own for each test, where the tests change what lives as long
# as the process (the native paths' table, the windowed game run in the test's process). The long
# sweeps (label slow) keep one too, so that their chunks run side by side, each under its own
# time-out, and start first. TIMEOUT is the program's (or a shard's; 600 s unless given), or each
# test's where each has a process (300 s).
function(dravel_test name)
    cmake_parse_arguments(T "RUNTIME;EACH_TEST_ALONE" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE dravel_flags GTest::gtest GTest::gtest_main ${T_LIBS})
    target_compile_options(${name} PRIVATE ${DRAVEL_TEST_COMPILE_OPTIONS})
    if(DRAVEL_TEST_HEADERS_PRECOMPILED)
        target_precompile_headers(${name} REUSE_FROM dravel_test_headers)
    endif()
    if(T_RUNTIME)
        dravel_link_runtime(${name})
    endif()
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    # Each label gathers its programs, so that a stage of the test script builds only the programs
    # it runs (target dravel_tests_<label>). A long sweep is not among the unit programs: every stage
    # that builds those runs them without the slow ones (-L unit -LE slow).
    foreach(label ${T_LABELS})
        if(label STREQUAL "unit" AND "slow" IN_LIST T_LABELS)
            continue()
        endif()
        set_property(GLOBAL APPEND PROPERTY DRAVEL_TESTS_${label} ${name})
        set_property(GLOBAL APPEND PROPERTY DRAVEL_TEST_LABELS ${label})
    endforeach()
    # The long sweeps are built only when they are asked for (scripts/test --slow builds
    # dravel_tests_slow): the default build runs their bounded variants, built from the same sources.
    set(each_alone ${T_EACH_TEST_ALONE})
    set(first)
    if("slow" IN_LIST T_LABELS)
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        set(each_alone TRUE)
        set(first COST 100)
    endif()
    if(NOT T_TIMEOUT AND each_alone)
        set(T_TIMEOUT 300)
    elseif(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    if(NOT each_alone)
        if(NOT T_SHARDS OR T_SHARDS EQUAL 1)
            add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
            set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
            return()
        endif()
        math(EXPR last "${T_SHARDS} - 1")
        foreach(shard RANGE ${last})
            add_test(NAME ${name}/${shard} COMMAND ${name} --gtest_color=no)
            set_tests_properties(${name}/${shard} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} COST 100
                ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endforeach()
        return()
    endif()
    # The program's name leads each test's name: two programs built from one source (a quick and a slow
    # sweep) would otherwise give tests of the same name, and the later would take the other's labels.
    get_property(includes_before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}:"
        TEST_LIST ${name}_TESTS
        PROPERTIES TIMEOUT ${T_TIMEOUT} ${first}
        EXTRA_ARGS --gtest_color=no)
    # Labels are set after discovery: a list value does not survive the discovery script. A program
    # of the default build that is not built stands as one placeholder test, which fails and takes
    # the labels too. A long sweep, which only a build that asks for it makes, has no test at all
    # until it is built: a plain ctest of the default build runs what that build made, and passes.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    set(program "$<TARGET_FILE:${name}>")
    set(labels "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
    if("slow" IN_LIST T_LABELS)
        # The discovery's own include file (the one gtest_discover_tests added) runs only once the
        # program is there.
        get_property(discovery DIRECTORY PROPERTY TEST_INCLUDE_FILES)
        list(LENGTH includes_before before)
        list(SUBLIST discovery ${before} -1 discovery)
        set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes_before})
        file(GENERATE OUTPUT ${label_file} CONTENT
            "if(EXISTS \"${program}\")\n  include(\"${discovery}\")\n${labels}endif()\nendif()\n")
    else()
        file(GENERATE OUTPUT ${label_file} CONTENT
            "${labels}elseif(NOT EXISTS \"${program}\")\n  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# The first inputs of the fuzz targets, written by the fixture toolkit (fixtures/fuzz_seeds_main.cpp),
# one folder per kind of input.
set(DRAVEL_FUZZ_SEEDS ${PROJECT_BINARY_DIR}/fixtures/fuzz-seeds)

# dravel_fuzzer(NAME SOURCES ... [LIBS ...] [CORPUS dir ...] [SEEDS kind ...]): a libFuzzer target,
# built only with DRAVEL_FUZZ; CTest runs it for a short bounded time (label fuzz) from a corpus
# folder of its own in the build, the CORPUS folders and the fixture toolkit's SEEDS folders.
function(dravel_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS;CORPUS;SEEDS" ${ARGN})
    if(NOT DRAVEL_FUZZ)
        return()
    endif()
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE dravel_flags ${F_LIBS})
    # The libraries it tests must carry the coverage instrumentation, or the build fails.
    set(tested)
    foreach(lib ${F_LIBS})
        if(TARGET ${lib})
            get_target_property(imported ${lib} IMPORTED)
            get_target_property(type ${lib} TYPE)
            if(NOT imported AND type MATCHES "^(STATIC|SHARED)_LIBRARY$")
                list(APPEND tested $<TARGET_FILE:${lib}>)
            endif()
        endif()
    endforeach()
    if(NOT tested)
        message(FATAL_ERROR "${name}: LIBS names no library of the project to test")
    endif()
    # One argument: a list separator would split it.
    string(JOIN "|" tested ${tested})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DFUZZER=${name} "-DLIBRARIES=${tested}"
                -P ${PROJECT_SOURCE_DIR}/cmake/check_fuzz_coverage.cmake
        COMMENT "Checking that the code ${name} tests is instrumented for coverage"
        VERBATIM)
    set(args -max_total_time=${DRAVEL_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10)
    foreach(kind ${F_SEEDS})
        list(APPEND F_CORPUS ${DRAVEL_FUZZ_SEEDS}/${kind})
    endforeach()
    if(F_SEEDS)
        add_dependencies(${name} dravel_fuzz_seeds)
    endif()
    if(F_CORPUS)
        file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
        list(APPEND args ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${F_CORPUS})
    endif()
    set_property(GLOBAL APPEND PROPERTY DRAVEL_TESTS_fuzz ${name})
    set_property(GLOBAL APPEND PROPERTY DRAVEL_TEST_LABELS fuzz)
    add_test(NAME fuzz.${name} COMMAND ${name} ${args})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
set(DRAVEL_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under CTest (longer runs: -DDRAVEL_FUZZ_SECONDS=N)")

# The targets dravel_tests_<label>: every test program of a label, with what its tests run. Made once
# the whole tree has been read.
function(_dravel_label_targets)
    get_property(labels GLOBAL PROPERTY DRAVEL_TEST_LABELS)
    if(labels)
        list(REMOVE_DUPLICATES labels)
    endif()
    foreach(label ${labels})
        get_property(programs GLOBAL PROPERTY DRAVEL_TESTS_${label})
        add_custom_target(dravel_tests_${label})
        add_dependencies(dravel_tests_${label} ${programs})
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dravel_label_targets)

# dravel_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program under bench/.
function(dravel_bench name)
    cmake_parse_arguments(B "RUNTIME" "" "SOURCES;LIBS" ${ARGN})
    # Benchmarks stay out of sanitizer builds: their figures would mean nothing there, and the one
    # that counts allocations replaces operator new, which the sanitizers' runtimes own.
    if(NOT DRAVEL_BENCH OR DRAVEL_SANITIZE)
        return()
    endif()
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE dravel_flags benchmark::benchmark ${B_LIBS})
    if(B_RUNTIME)
        dravel_link_runtime(${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY DRAVEL_BENCHMARKS ${name})
endfunction()

# The paths of the build that the tests and benchmarks are given by definitions (NAME="$<TARGET_FILE:x>",
# NAME="${PROJECT_BINARY_DIR}/...", a path under the sources) become paths relative to the program's own
# folder, made absolute at run time by dravel::build_path (cmake/build_paths.h, included first in
# each of the program's sources). An absolute path in a definition would tie every object of the
# program to this folder: a clone elsewhere would compile them all again instead of taking them from
# the compiler cache.
function(_dravel_targets_of folder out)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    foreach(sub ${folders})
        _dravel_targets_of(${sub} below)
        list(APPEND targets ${below})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_dravel_relative_build_paths)
    _dravel_targets_of(${PROJECT_SOURCE_DIR} targets)
    string(LENGTH "${PROJECT_BINARY_DIR}/" binary_length)
    string(LENGTH "${PROJECT_SOURCE_DIR}/" source_length)
    foreach(target ${targets})
        get_target_property(definitions ${target} COMPILE_DEFINITIONS)
        if(NOT definitions)
            continue()
        endif()
        get_target_property(type ${target} TYPE)
        set(rewritten)
        set(changed FALSE)
        foreach(definition ${definitions})
            if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
                set(name ${CMAKE_MATCH_1})
                set(value ${CMAKE_MATCH_2})
                string(SUBSTRING "${value}" 0 ${binary_length} binary_head)
                string(SUBSTRING "${value}" 0 ${source_length} source_head)
                if(value MATCHES "^\\$<TARGET_FILE(_DIR)?:" OR binary_head STREQUAL "${PROJECT_BINARY_DIR}/" OR
                   source_head STREQUAL "${PROJECT_SOURCE_DIR}/" OR value STREQUAL PROJECT_SOURCE_DIR OR
                   value STREQUAL PROJECT_BINARY_DIR)
                    if(NOT type STREQUAL "EXECUTABLE")
                        message(FATAL_ERROR "${target}: the path definition ${name} needs a program to be relative to")
                    endif()
                    set(definition
                        "${name}=::dravel::build_path(\"$<PATH:RELATIVE_PATH,${value},$<TARGET_FILE_DIR:${target}>>\")")
                    set(changed TRUE)
                endif()
            endif()
            list(APPEND rewritten "${definition}")
        endforeach()
        if(changed)
            set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${rewritten}")
            # The tests' precompiled header holds it already, and must come first.
            get_target_property(precompiled ${target} PRECOMPILE_HEADERS_REUSE_FROM)
            if(NOT precompiled)
                # Quoted: the source root may hold a space.
                target_compile_options(${target} PRIVATE "SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/build_paths.h\"")
            endif()
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dravel_relative_build_paths)
