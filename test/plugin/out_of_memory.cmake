if(TARGET out_of_memory_test AND TARGET agent_simulator_lib)
  target_link_libraries(out_of_memory_test PRIVATE agent_simulator_lib)
endif()
