/* Coverage for libFuzzer when the code is built by GCC: every instrumented
   function entry (-finstrument-functions) bumps a counter keyed by the
   function and its call site; comparisons come from -fsanitize-coverage=trace-cmp. */
#include <stddef.h>
#include <stdint.h>

#define COUNTERS (1 << 16)
static uint8_t counters[COUNTERS];
static uintptr_t pc_table[2 * COUNTERS];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* beg, const uintptr_t* end);

__attribute__((constructor, no_instrument_function)) static void register_counters(void) {
  for (size_t i = 0; i < COUNTERS; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * COUNTERS);
}

__attribute__((no_instrument_function, no_sanitize_address)) void __cyg_profile_func_enter(void* fn, void* site) {
  uintptr_t h = ((uintptr_t)fn * 0x9E3779B97F4A7C15ull) ^ (uintptr_t)site;
  counters[(h ^ (h >> 29)) & (COUNTERS - 1)]++;
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}

/* GCC also traces floating-point comparisons, which libFuzzer does not take. */
__attribute__((no_instrument_function)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((no_instrument_function)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
