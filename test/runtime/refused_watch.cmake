if(TARGET refused_watch_test AND TARGET agent_simulator_lib)
  target_link_libraries(refused_watch_test PRIVATE agent_simulator_lib)
endif()
