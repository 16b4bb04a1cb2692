/* The libm floor of one transfer-matrix step.
 *
 * For one wavelength and one interior layer, both polarisations share the same
 * C-library work, which no arrangement of the arithmetic can avoid:
 *
 *   q = sqrt(n*n - K), the principal square root of z = n*n - K:
 *       z not real (an absorbing medium), the general case:
 *           rho = hypot(z_re, z_im), alpha = atan2(z_im, z_re) / 2,
 *           sqrt(rho), cos(alpha), sin(alpha)
 *       z real (a lossless medium): one sqrt
 *   e+ = exp(i*phase) and e- = exp(-i*phase), phase = a + i*b:
 *       exp(-b), exp(b), and one cos(a), sin(a) pair shared by both
 *       (b = 0 in a lossless medium: exp(+-0) is exactly 1, so only the
 *       cos(a), sin(a) pair remains)
 *
 * This program times exactly those calls on argument values shaped like a real
 * stack's: for absorbing media, indices of modulus 1..5 spread over the first
 * quadrant and phase thicknesses of 0..30 rad with an imaginary part of 0..5;
 * for lossless media, real indices of 1.3..2.5 and real phase thicknesses. The
 * steps are independent, so that the processor may overlap them, which makes
 * the figures lower bounds. Every result is folded into a sum that is printed,
 * so nothing is optimised away.
 *
 * Build: cc -O2 -ffp-contract=off floor.c -o floor -lm
 * Usage: floor [steps_per_repeat] [repeats]
 * Output: one "name ns_per_step=X" line per measured group, the fastest of the
 * repeats; run.py reads the lines "step" (absorbing layer) and "step_lossless"
 * (lossless layer).
 */
#define _GNU_SOURCE
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { SAMPLES = 1024 }; /* 32 KiB of arguments: stays in the L1/L2 cache */

static double z_re[SAMPLES], z_im[SAMPLES], ph_re[SAMPLES], ph_im[SAMPLES];
static double zl_re[SAMPLES], phl_re[SAMPLES], phl_im[SAMPLES];

static uint64_t rng_state = 0x9E3779B97F4A7C15ull;

static double uniform(double lo, double hi) {
  /* xorshift64*: cheap and reproducible */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  uint64_t bits = rng_state * 0x2545F4914F6CDD1Dull;
  return lo + (hi - lo) * ((double)(bits >> 11) * 0x1.0p-53);
}

static void make_arguments(void) {
  for (int i = 0; i < SAMPLES; ++i) {
    /* absorbing medium: n = |n| e^{i arg}, and K = (n0 sin theta)^2 */
    double modulus = uniform(1.0, 5.0);
    double arg = uniform(0.05, 1.5);
    double n_re = modulus * cos(arg), n_im = modulus * sin(arg);
    double k = uniform(0.0, 0.99);
    z_re[i] = n_re * n_re - n_im * n_im - k;
    z_im[i] = 2.0 * n_re * n_im;
    /* its complex phase thickness 2 pi n cos(theta) h / lambda */
    ph_re[i] = uniform(0.0, 30.0);
    ph_im[i] = uniform(0.0, 5.0);
    /* lossless medium: real n, real z, real phase (the imaginary part is an exact zero) */
    double n_real = uniform(1.3, 2.5);
    zl_re[i] = n_real * n_real - k;
    phl_re[i] = uniform(0.0, 30.0);
    phl_im[i] = 0.0;
  }
}

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Each group returns a sum of its results; the caller prints the sums. */

static double step_full(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    double rho = hypot(z_re[i], z_im[i]);
    double alpha = atan2(z_im[i], z_re[i]) * 0.5;
    double root = sqrt(rho);
    double q_re = root * cos(alpha), q_im = root * sin(alpha);
    double grow = exp(ph_im[i]), decay = exp(-ph_im[i]);
    double c = cos(ph_re[i]), sn = sin(ph_re[i]);
    acc += (q_re + q_im) + (grow * c + decay * sn);
  }
  return acc;
}

static double step_lossless(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    double q_re = sqrt(zl_re[i]);
    double c = cos(phl_re[i]), sn = sin(phl_re[i]);
    acc += q_re + (c + sn);
  }
  return acc;
}

static double step_sqrt(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    double rho = hypot(z_re[i], z_im[i]);
    double alpha = atan2(z_im[i], z_re[i]) * 0.5;
    double root = sqrt(rho);
    acc += root * cos(alpha) + root * sin(alpha);
  }
  return acc;
}

static double step_exp(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    double grow = exp(ph_im[i]), decay = exp(-ph_im[i]);
    double c = cos(ph_re[i]), sn = sin(ph_re[i]);
    acc += grow * c + decay * sn;
  }
  return acc;
}

static double step_hypot(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    acc += hypot(z_re[i], z_im[i]);
  }
  return acc;
}

static double step_atan2(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    acc += atan2(z_im[i], z_re[i]);
  }
  return acc;
}

static double step_sincos(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    acc += cos(ph_re[i]) + sin(ph_re[i]);
  }
  return acc;
}

static double step_exp1(long steps) {
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    acc += exp(ph_im[i]);
  }
  return acc;
}

static double step_empty(long steps) {
  /* the loop and the loads alone */
  double acc = 0.0;
  for (long s = 0; s < steps; ++s) {
    int i = (int)(s & (SAMPLES - 1));
    acc += z_re[i] + ph_re[i];
  }
  return acc;
}

static double sink = 0.0;

/* Fastest repeat's time per step, in nanoseconds: a floor, so the least disturbed run counts. */
static double measure(double (*group)(long), long steps, int repeats) {
  sink += group(steps / 8 + 1); /* warm the caches and the branch predictors */
  double best = INFINITY;
  for (int r = 0; r < repeats; ++r) {
    double start = now_ns();
    sink += group(steps);
    double per_step = (now_ns() - start) / (double)steps;
    if (per_step < best) {
      best = per_step;
    }
  }
  return best;
}

int main(int argc, char** argv) {
  long steps = argc > 1 ? atol(argv[1]) : 2000000;
  int repeats = argc > 2 ? atoi(argv[2]) : 5;
  if (steps < 1 || repeats < 1) {
    fprintf(stderr, "usage: floor [steps_per_repeat >= 1] [repeats >= 1]\n");
    return 2;
  }
  make_arguments();
  struct {
    const char* name;
    double (*group)(long);
  } groups[] = {
      {"empty_loop", step_empty},       {"hypot", step_hypot}, {"atan2", step_atan2},
      {"sin+cos", step_sincos},         {"exp", step_exp1},    {"sqrt_general_case", step_sqrt},
      {"two_exp_one_sincos", step_exp}, {"step", step_full},   {"step_lossless", step_lossless},
  };
  for (size_t g = 0; g < sizeof groups / sizeof groups[0]; ++g) {
    printf("%s ns_per_step=%.3f\n", groups[g].name, measure(groups[g].group, steps, repeats));
  }
  printf("checksum %.17g\n", sink);
  return 0;
}
