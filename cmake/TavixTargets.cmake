# Shared compile settings and helpers for the project's libraries, tests and benchmarks.

add_library(tavix_compile_options INTERFACE)
target_compile_options(tavix_compile_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(tavix_compile_options INTERFACE
    TAVIX_APP_VERSION="${PROJECT_VERSION}")
if(TAVIX_WERROR)
    target_compile_options(tavix_compile_options INTERFACE -Werror)
endif()

if(TAVIX_SANITIZE)
    string(REPLACE ";" "," _tavix_sanitizers "${TAVIX_SANITIZE}")
    add_compile_options(-fsanitize=${_tavix_sanitizers} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${_tavix_sanitizers})
    if("undefined" IN_LIST TAVIX_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    # GCC 12's flow-based bounds warnings misfire on sanitizer-instrumented code
    # (Qt's shared empty QByteArray, inlined memcpy); the plain build keeps them.
    target_compile_options(tavix_compile_options INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# tavix_add_library(<name> SOURCES ... [LIBS ...]): one static library per feature folder.
function(tavix_add_library name)
    cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE tavix_compile_options)
endfunction()

# tavix_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...])
# A Qt Test program registered with CTest. Tests run offscreen unless ENVIRONMENT says otherwise,
# each process with a runtime directory of its own, and nothing of the machine's environment
# that could change a result: the locale, a display, a proxy, the desktop's session bus and
# the machine's system bus (tests that need a bus start their own).
function(tavix_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS} tavix_private_runtime_dir tavix_compile_options)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_test(NAME ${name} COMMAND ${name})
    tavix_set_test_environment(${name} TIMEOUT "${T_TIMEOUT}" LABELS "${T_LABELS}" ENVIRONMENT ${T_ENVIRONMENT})
endfunction()

# tavix_set_test_environment(<test> [TIMEOUT s] [LABELS ...] [ENVIRONMENT ...]): what every
# test runs with, whatever the machine's own environment holds: offscreen, a UTF-8 locale,
# no system bus, display, session bus or proxy of the machine, and the sanitizers' settings.
# Later ENVIRONMENT entries win over the defaults (QT_QPA_PLATFORM=xcb for an X server).
function(tavix_set_test_environment name)
    cmake_parse_arguments(T "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(_env QT_QPA_PLATFORM=offscreen
        LANG=C.UTF-8 LC_ALL=C.UTF-8
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tavix-test-system-bus
        "TAVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
        # Tests start helper commands (losetup, mount, openssl) from threaded processes.
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:die_after_fork=0"
        ${T_ENVIRONMENT})
    set(_unset)
    foreach(_variable LANGUAGE DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS
                      http_proxy https_proxy ftp_proxy all_proxy no_proxy
                      HTTP_PROXY HTTPS_PROXY FTP_PROXY ALL_PROXY NO_PROXY)
        list(APPEND _unset "${_variable}=unset:")
    endforeach()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "${_env}"
        ENVIRONMENT_MODIFICATION "${_unset}")
endfunction()

# tavix_add_bench(<name> SOURCES ... [LIBS ...]): a benchmark program, never run by CTest.
function(tavix_add_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} tavix_compile_options)
endfunction()
