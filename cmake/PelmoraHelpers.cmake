include(GoogleTest)

# pelmora_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest program per module; every case becomes its own CTest test so
# that `ctest -j` spreads them. Label "tsan" marks what the ThreadSanitizer
# pass runs.
function(pelmora_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Helpers that tests and benchmarks share (tests/common).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  target_compile_definitions(${T_NAME} PRIVATE
    PELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The discovered tests' properties are written as one flat list, so a list
  # of labels would swallow the TIMEOUT: join them into one label instead
  # ("test_x-tsan"); `ctest -L` matches by regular expression either way.
  set(label ${T_NAME})
  foreach(l ${T_LABELS})
    string(APPEND label "-${l}")
  endforeach()
  # GLib's slice allocator reuses its slabs without freeing them, which the
  # sanitizers take for a race between the threads that used a slab in turn.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT} ENVIRONMENT G_SLICE=always-malloc)
endfunction()

# pelmora_add_bench(NAME name SOURCES ... [LIBS ...])
function(pelmora_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  target_compile_definitions(${B_NAME} PRIVATE
    PELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# Each test, bench or tool module lives in a subfolder with its own CMakeLists.txt.
function(pelmora_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# pelmora_library(name [EXCLUDE file...]): one static library of the sources of
# this folder, whose headers its users include by name.
function(pelmora_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
