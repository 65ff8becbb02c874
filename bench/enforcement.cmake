# Enforcement in the simulation: one "status" reply with 1, 8 and 32 network services, and one enable.
# Runs the real daemon in the simulation:  cmake --build <dir> --target run_bench_enforcement
add_executable(bench_enforcement ${CMAKE_CURRENT_LIST_DIR}/EnforcementBench.cpp)
target_link_libraries(bench_enforcement PRIVATE helperd_testsupport buildsettings)
add_custom_target(run_bench_enforcement
  COMMAND ${VELQUIST_SIM_RUNNER} --tools ${VELQUIST_SIM_TOOLS} -- $<TARGET_FILE:bench_enforcement>
  DEPENDS bench_enforcement VelquistHelper velquist-sim-tools
  USES_TERMINAL)
