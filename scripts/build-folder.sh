# Sourced by run.sh and test.sh: the build folder they share and the jobs they use. Both configure
# build/ with the same generator, build type and warnings as errors, so that test.sh only adds the
# tests to what run.sh built and recompiles none of it. MIRQ_JOBS (default: the processors) caps
# the compile jobs and the tests run at once.
mirq_jobs="${MIRQ_JOBS:-$(nproc)}"
if ! [[ "$mirq_jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "MIRQ_JOBS must be a whole number above 0, not \"$mirq_jobs\"" >&2
  exit 2
fi

# mirq_configure ON|OFF: configures build/ with the tests and benchmarks or without them.
mirq_configure() {
  cmake -S . -B build -G Ninja -DMIRQ_WERROR=ON "-DMIRQ_BUILD_TESTS=$1" >/dev/null
}
