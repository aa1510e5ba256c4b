# Every test runs offscreen in a temporary HOME of its own (tests/support/run-in-temp-home.sh).
set(QUORLIN_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/run-in-temp-home.sh)

# quorlin_add_test(NAME <name> COMMAND <target-or-program> [ARGS ...] [LABELS ...])
function(quorlin_add_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND;LABELS" ${ARGN})
  list(GET T_COMMAND 0 program)
  list(REMOVE_AT T_COMMAND 0)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${QUORLIN_TEST_WRAPPER} ${program} ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QUORLIN_BUILD_DIR=${CMAKE_BINARY_DIR};QUORLIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# quorlin_add_gtest(<name> SOURCES ... LIBS ...): a GoogleTest executable for a plain C++ package.
function(quorlin_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  quorlin_add_test(NAME ${name} COMMAND ${name})
endfunction()

# quorlin_add_qt_test(<name> SOURCES ... LIBS ...): a QtTest executable over the
# application layers it names in LIBS (it sees the headers of those only). Suites
# that load views also name the QML plugins they need (quorlin_appplugin, ...).
function(quorlin_add_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           AUTOMOC ON)
  target_link_libraries(${name} PRIVATE quorlin_testsupport Qt6::Test ${T_LIBS})
  quorlin_add_test(NAME ${name} COMMAND ${name})
endfunction()
