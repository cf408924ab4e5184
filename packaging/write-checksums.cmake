# Writes FILE.sha1 and FILE.md5 into OUTPUT_DIR for each file of FILES (separated by "|"): the digest alone, in
# lower-case hex, as Maven and Gradle read the checksum files beside a repository's artifacts.
#   cmake -DFILES=a|b -DOUTPUT_DIR=dir -P write-checksums.cmake
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  foreach(algorithm SHA1 MD5)
    file(${algorithm} "${file}" digest)
    string(TOLOWER "${algorithm}" suffix)
    file(WRITE "${OUTPUT_DIR}/${name}.${suffix}" "${digest}")
  endforeach()
endforeach()
