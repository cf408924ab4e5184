/* Directory listings that report no entry types, on request (untyped_listing.c). */
#ifndef VELMARO_TESTS_NATIVE_UNTYPED_LISTING_H
#define VELMARO_TESTS_NATIVE_UNTYPED_LISTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* While |on| is not 0, readdir and readdir64 report every entry as DT_UNKNOWN, as some file systems do. Returns
 * how many entry types were cleared since the last call. */
int velmaroUntypedListing(int on);

#ifdef __cplusplus
}
#endif

#endif /* VELMARO_TESTS_NATIVE_UNTYPED_LISTING_H */
