# The built-in virtual machine through the built server, with the helper's pretend machine.
if(ZVT_BUILD_TESTS)
  zvt_test(vm_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vm_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_http zvt_vm Boost::json)
  target_compile_definitions(vm_e2e_test PRIVATE ORVANE_VM_FAKE="$<TARGET_FILE:orvane-vm-fake>")
  add_dependencies(vm_e2e_test zvt orvane-vm-fake)
endif()
if(ZVT_BUILD_TESTS)
  zvt_test(vm_disks_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vm_disks_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_http zvt_vm Boost::json)
  target_compile_definitions(vm_disks_e2e_test PRIVATE ORVANE_VM_FAKE="$<TARGET_FILE:orvane-vm-fake>")
  add_dependencies(vm_disks_e2e_test zvt orvane-vm-fake)
endif()
# The same on real QEMU with the test guest; it shares the machine's QEMU slot.
if(ZVT_BUILD_TESTS)
  zvt_test(vm_qemu_e2e_test RESOURCE_LOCK qemu SOURCES ${CMAKE_CURRENT_LIST_DIR}/vm_qemu_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_vm Boost::json)
  target_compile_definitions(vm_qemu_e2e_test PRIVATE ORVANE_VM="$<TARGET_FILE:orvane-vm>"
    ZVT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(vm_qemu_e2e_test zvt orvane-vm)
endif()
# The region through the built server, and the guest's forwarder mode.
if(ZVT_BUILD_TESTS)
  zvt_test(vm_region_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vm_region_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_vm Boost::json)
  add_dependencies(vm_region_e2e_test zvt)
endif()
