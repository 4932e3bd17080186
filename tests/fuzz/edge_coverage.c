/* Edge coverage for libFuzzer when the code is built by GCC: every edge that
   -fsanitize-coverage=trace-pc instruments calls __sanitizer_cov_trace_pc,
   which bumps a counter keyed by its return address; comparisons come from
   -fsanitize-coverage=trace-cmp. libFuzzer's runtime still carries a
   trace-pc hook of its own that only reports it is no longer supported; the
   fuzz targets link this one first (brindle_fuzz_target). */
#include <stddef.h>
#include <stdint.h>

#define COUNTERS (1 << 18)
static uint8_t counters[COUNTERS];
static uintptr_t pc_table[2 * COUNTERS];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* beg, const uintptr_t* end);

__attribute__((constructor)) static void register_counters(void) {
  for (size_t i = 0; i < COUNTERS; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * COUNTERS);
}

__attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t h = pc * 0x9E3779B97F4A7C15ull;
  counters[(h ^ (h >> 31)) & (COUNTERS - 1)]++;
}

/* GCC also traces floating-point comparisons, which libFuzzer does not take. */
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
