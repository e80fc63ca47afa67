# Tool approvals, question and plan-review cards, project Bash deny rules.
target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/approval.cpp ${CMAKE_CURRENT_LIST_DIR}/askcards.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/bashdeny.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(window_approval_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/approval_test.cpp ${CMAKE_CURRENT_LIST_DIR}/askcards_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/bashdeny_test.cpp
    LIBS zvt_window)
endif()
