/* Decodes any sound file tonepack reads (an ACM file, say) to headerless
 * 16-bit samples, in the machine's byte order:
 *   acm_to_raw in.acm out.raw */
#include <stdio.h>

#include "tonepack/tonepack.h"

static void Show(void* user, const char* message) {
  (void)user;
  fprintf(stderr, "%s\n", message);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: acm_to_raw in out.raw\n");
    return 2;
  }
  tonepack_reader* reader = NULL;
  const tonepack_status status =
      tonepack_reader_open_path(&reader, argv[1], TONEPACK_TYPE_AUTO, Show, NULL);
  if (status != TONEPACK_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], tonepack_status_text(status));
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    tonepack_reader_close(reader);
    return 1;
  }
  int16_t samples[4096];
  int64_t n;
  int64_t total = 0;
  while ((n = tonepack_reader_read(reader, samples, 4096)) > 0) {
    fwrite(samples, sizeof samples[0], (size_t)n, out);
    total += n;
  }
  const int failed = fclose(out) != 0 || n < 0;
  /* Damaged ACM data reads as silence; say where it began. */
  int64_t damaged;
  if (tonepack_reader_damage(reader, &damaged)) {
    fprintf(stderr, "%s: damaged ACM data at sample %lld\n", argv[1], (long long)damaged);
  }
  tonepack_reader_close(reader);
  printf("%lld samples\n", (long long)total);
  return failed ? 1 : 0;
}
