# Helpers shared by every area.

# An engine area: one static library.  Programs link areas whole so that every
# exported class and entry point reaches the executable's export table.
function(nolvix_area name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
endfunction()

# Names the areas an area builds on.  They are linked whole wherever the area
# is, like every engine area, so the link features agree.
function(nolvix_area_uses name)
    foreach(area ${ARGN})
        target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${area}>")
    endforeach()
endfunction()

# A program of the project.
function(nolvix_program name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
endfunction()

# Links engine areas into a program, whole.
function(nolvix_link_engine target)
    foreach(area ${ARGN})
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${area}>")
    endforeach()
endfunction()

# A test executable for one area, registered with CTest as one test.
function(nolvix_test name)
    cmake_parse_arguments(T "" "COST" "SOURCES;AREAS;LIBS" ${ARGN})
    # Every test executable gets its own temporary folder (see test_isolation).
    add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/support/test_isolation.cpp ${T_SOURCES})
    target_compile_options(${name} PRIVATE ${NOLVIX_CHARSET_OPTIONS})
    nolvix_link_engine(${name} ${T_AREAS})
    target_link_libraries(${name} PRIVATE gtest ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
    # COST (seconds measured in the emulated PC) lets a fresh build folder
    # start the longest executables first; later runs use CTest's own times.
    if(T_COST)
        set_tests_properties(${name} PROPERTIES COST ${T_COST})
    endif()
endfunction()
