# Fuzz targets: each test/fuzz/*_fuzz.cpp defines LLVMFuzzerTestOneInput.
# With VOSTREL_FUZZ (clang, scripts/fuzz) they are libFuzzer programs;
# otherwise a replay main runs them over their corpus as a test, so every
# input kept in corpus/<target>/ stays checked in every build.
file(GLOB VOSTREL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(fuzz_source ${VOSTREL_FUZZ_TARGETS})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  if(VOSTREL_FUZZ)
    add_executable(${fuzz_name} ${fuzz_source})
    target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${fuzz_name} ${fuzz_source} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    add_test(NAME ${fuzz_name}.corpus COMMAND ${fuzz_name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${fuzz_name})
  endif()
  target_include_directories(${fuzz_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${fuzz_name} PRIVATE vostrel_test_support)
endforeach()
