/* Edge coverage for libFuzzer when the code is built by GCC: GCC's
   -fsanitize-coverage=trace-pc calls this hook at the start of every basic
   block; the block's address, hashed, bumps one of libFuzzer's 8-bit
   counters. Comparisons come from -fsanitize-coverage=trace-cmp. This file
   itself is built without instrumentation. */
#include <stddef.h>
#include <stdint.h>

#define COUNTERS (1 << 16)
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
  counters[(h >> 32) & (COUNTERS - 1)]++;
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
