"""The file version of a Windows executable (the fixed part of its VERSIONINFO
resource) as "a.b.c.d", read from the PE file itself, as the Updater's
GetFileVersionInfo reads it."""
import struct

RT_VERSION = 16
FIXED_INFO_SIGNATURE = b"\xbd\x04\xef\xfe"


class NotVersioned(Exception):
    pass


def _sections(image):
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise NotVersioned("not a PE file")
    count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", image, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, _ = struct.unpack_from("<II", image, directories + 2 * 8)
    table = optional + optional_size
    sections = [struct.unpack_from("<8xIII I", image, table + 40 * i) for i in range(count)]
    return resource_rva, sections


def _offset(sections, rva):
    for virtual_size, virtual_address, raw_size, raw_pointer in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + rva - virtual_address
    raise NotVersioned("address outside every section")


def _entries(image, directory):
    named, ids = struct.unpack_from("<HH", image, directory + 12)
    for i in range(named + ids):
        yield struct.unpack_from("<II", image, directory + 16 + 8 * i)


def file_version(image):
    """The file version of the executable image (bytes); NotVersioned when it has none."""
    try:
        resource_rva, sections = _sections(image)
        if not resource_rva:
            raise NotVersioned("no resources")
        root = _offset(sections, resource_rva)
        # type RT_VERSION -> its first name -> its first language -> the data
        node = next((target for ident, target in _entries(image, root) if ident == RT_VERSION), None)
        if node is None:
            raise NotVersioned("no version resource")
        for _ in range(2):
            if not node & 0x80000000:
                raise NotVersioned("malformed resource tree")
            node = next(iter(_entries(image, root + (node & 0x7FFFFFFF))))[1]
        data_rva, size = struct.unpack_from("<II", image, root + node)
        start = _offset(sections, data_rva)
        block = image[start:start + size]
    except (struct.error, StopIteration) as e:
        raise NotVersioned("malformed PE file (%s)" % e) from None
    at = block.find(FIXED_INFO_SIGNATURE)
    if at < 0:
        raise NotVersioned("version resource without fixed file information")
    ms, ls = struct.unpack_from("<II", block, at + 8)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
