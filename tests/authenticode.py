"""The Authenticode digest of a PE file, computed here as Microsoft's "Windows Authenticode
Portable Executable Signature Format" defines it, to check the build's value (osslsigncode's) by
a second way: the hash of the file without its checksum field, without the certificate table's
entry in the data directories, and without the certificate table itself (the signature), which a
signed file holds at its end."""
import hashlib
import struct

PE32_PLUS = 0x20B


def authenticode(data, algorithm):
    headers = struct.unpack_from("<I", data, 0x3C)[0]
    optional = headers + 24
    checksum = optional + 64
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == PE32_PLUS
                              else 96)
    # The fifth data directory is the certificate table.
    security = directories + 4 * 8
    table, _ = struct.unpack_from("<II", data, security)
    digest = hashlib.new(algorithm)
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:security])
    digest.update(data[security + 8:table or len(data)])
    return digest.hexdigest()
