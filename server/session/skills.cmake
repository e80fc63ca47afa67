# The skill and skill-archive rows.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_skills.cpp)
endif()
zvt_test(rows_skills_test SOURCES rows_skills_test.cpp LIBS zvt_session zvt_testing_fakeconn)
