# ma_folder_library(<name> [DEPS ...])
#   One static (position-independent) library per subsystem folder, built
#   from every *.cpp directly in the folder. New files are picked up on the
#   next build (CONFIGURE_DEPENDS), so adding a module needs no CMake edit.
function(ma_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# ma_folder_tests(<name> [DEPS ...])
#   Every tests/*_test.cpp of the folder becomes its own test program
#   <name>_<file>, linked with the folder's library, the test support
#   library and GoogleTest, and registered with CTest. The tests of store,
#   apiimpl, antispam and delivery also link testsupport_store, those of apiimpl
#   testsupport_api.
function(ma_folder_tests name)
  if(NOT MA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${name} ${A_DEPS} testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    # Folders at or above the store also get the installation fixtures.
    if(TARGET testsupport_store AND name MATCHES "^(store|apiimpl|antispam|delivery)$")
      target_link_libraries(${exe} PRIVATE testsupport_store)
    endif()
    if(TARGET testsupport_api AND name STREQUAL "apiimpl")
      target_link_libraries(${exe} PRIVATE testsupport_api)
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600
      ENVIRONMENT "MA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
