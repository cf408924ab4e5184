/* A library linked the way Android refuses (4 KiB pages, an executable stack): check-elf must reject it. */
int velmaro_unfit_library(void) { return 1; }
