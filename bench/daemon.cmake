# The daemon's socket under load: requests per second of "ping" and the daemon's resident memory.
# Runs the real daemon in the simulation:  cmake --build <dir> --target run_bench_daemon
add_executable(bench_daemon ${CMAKE_CURRENT_LIST_DIR}/DaemonBench.cpp)
target_link_libraries(bench_daemon PRIVATE helperd_testsupport)
add_custom_target(run_bench_daemon
  COMMAND ${VELQUIST_SIM_RUNNER} --tools ${VELQUIST_SIM_TOOLS} -- $<TARGET_FILE:bench_daemon>
  DEPENDS bench_daemon
  USES_TERMINAL)
