# WebRTC end to end: an independent client signals through a sealed session, then speaks the
# protocol and moves files over data channels.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_rtc_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_rtcpeer)
  target_compile_definitions(zvt_rtc_e2e_test PRIVATE
    ZVT_FOCUS_WINDOW="${PROJECT_SOURCE_DIR}/testing/xrecorder/focus_window.py")
  if(TARGET zvt_xrecorder)
    add_dependencies(zvt_rtc_e2e_test zvt_xrecorder)
    target_compile_definitions(zvt_rtc_e2e_test PRIVATE ZVT_XRECORDER="$<TARGET_FILE:zvt_xrecorder>")
  else()
    target_compile_definitions(zvt_rtc_e2e_test PRIVATE ZVT_XRECORDER="")
  endif()
  if(TARGET zvt_wlclient)
    add_dependencies(zvt_rtc_e2e_test zvt_wlclient)
    target_compile_definitions(zvt_rtc_e2e_test PRIVATE ZVT_WLCLIENT="$<TARGET_FILE:zvt_wlclient>")
  else()
    target_compile_definitions(zvt_rtc_e2e_test PRIVATE ZVT_WLCLIENT="")
  endif()
endif()
