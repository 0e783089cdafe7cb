"""File systems on volume images (offset 0 = the volume's first byte) and the files copied into them.

NTFS comes from mkntfs, given the partition's first sector and a 255/63 geometry so that its boot
sector is the one the partition would carry; FAT32 from mkfs.vfat. Files go in with ntfscp; the
folders they need are made through libntfs-3g, which works on the image file as ntfscp does (ntfscp
makes no folders). Nothing here mounts anything.
"""

import ctypes
import os
import struct

from .tables import ToolError, run

HEADS, SECTORS_PER_TRACK = 255, 63
S_IFDIR = 0o040000


def make_image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def format_volume(volume, image):
    if volume.fs == "ntfs":
        argv = ["mkntfs", "-F", "-Q", "-q", "-s", str(volume.sector_size), "-p", str(volume.hidden_sectors),
                "-H", str(HEADS), "-S", str(SECTORS_PER_TRACK)]
        if volume.cluster_size:
            argv += ["-c", str(volume.cluster_size)]
        if volume.label:
            argv += ["-L", volume.label]
        run(argv + [image], where=f"{volume.where}: mkntfs")
        if volume.serial is not None:
            _set_ntfs_serial(image, volume.serial, volume.sector_size, volume.where)
    elif volume.fs == "fat32":
        argv = ["mkfs.vfat", "-F", "32", "-S", str(volume.sector_size), "-h", str(volume.hidden_sectors),
                "-g", f"{HEADS}/{SECTORS_PER_TRACK}"]
        if volume.cluster_size:
            argv += ["-s", str(volume.cluster_size // volume.sector_size)]
        if volume.label:
            argv += ["-n", volume.label]
        if volume.serial is not None:
            argv += ["-i", "%08x" % volume.serial]
        run(argv + [image], where=f"{volume.where}: mkfs.vfat")


def _set_ntfs_serial(image, serial, sector_size, where):
    """Writes the serial into the boot sector and into its copy in the volume's last sector."""
    size = os.path.getsize(image)
    with open(image, "r+b") as f:
        for offset in (0, size - sector_size):
            f.seek(offset)
            sector = f.read(sector_size)
            if sector[3:11] != b"NTFS    ":
                if offset == 0:
                    raise ToolError(f"{where}: no NTFS boot sector at the volume's start")
                continue
            f.seek(offset + 0x48)
            f.write(struct.pack("<Q", serial))


class _Ntfs3g:
    """The few libntfs-3g calls that make folders on an image file."""

    def __init__(self):
        try:
            lib = ctypes.CDLL("libntfs-3g.so.89", use_errno=True)
        except OSError as e:
            raise ToolError(f"cannot load libntfs-3g: {e}")
        lib.ntfs_mount.restype = ctypes.c_void_p
        lib.ntfs_mount.argtypes = [ctypes.c_char_p, ctypes.c_ulong]
        lib.ntfs_umount.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.ntfs_pathname_to_inode.restype = ctypes.c_void_p
        lib.ntfs_pathname_to_inode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
        lib.ntfs_create.restype = ctypes.c_void_p
        lib.ntfs_create.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint8,
                                    ctypes.c_uint32]
        lib.ntfs_inode_close.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def make_folders(self, image, folders, where):
        """Makes each folder (a list of components, parents before children) in the NTFS image."""
        lib = self.lib
        vol = lib.ntfs_mount(image.encode(), 0)
        if not vol:
            raise ToolError(f"{where}: libntfs-3g cannot open {image}: {os.strerror(ctypes.get_errno())}")
        try:
            for components in folders:
                parent_path = "/" + "/".join(components[:-1])
                parent = lib.ntfs_pathname_to_inode(vol, None, parent_path.encode())
                if not parent:
                    raise ToolError(f"{where}: no folder {parent_path} in the volume")
                name = components[-1].encode("utf-16-le")
                buf = ctypes.create_string_buffer(name, len(name))
                made = lib.ntfs_create(parent, 0, buf, len(name) // 2, S_IFDIR)
                err = ctypes.get_errno()
                lib.ntfs_inode_close(parent)
                if not made:
                    raise ToolError(f"{where}: cannot make folder {'/'.join(components)}: {os.strerror(err)}")
                lib.ntfs_inode_close(made)
        finally:
            if lib.ntfs_umount(vol, 0) != 0:
                raise ToolError(f"{where}: libntfs-3g cannot close {image}")


def folders_of(files):
    """Every folder the files need, parents first, each once (compared without regard to case)."""
    seen, out = set(), []
    for f in files:
        parts = f.path if f.directory else f.path[:-1]
        for i in range(1, len(parts) + 1):
            key = tuple(p.lower() for p in parts[:i])
            if key not in seen:
                seen.add(key)
                out.append(parts[:i])
    return out


def copy_files(volume, image, work_dir):
    if not volume.files:
        return
    folders = folders_of(volume.files)
    if folders:
        _Ntfs3g().make_folders(image, folders, f"{volume.where}.files")
    source = os.path.join(work_dir, "file")
    for f in volume.files:
        if f.directory:
            continue
        with open(source, "wb") as out:
            out.write(f.data)
        run(["ntfscp", "-q", image, source, "/".join(f.path)], where=f"{volume.where}.files: ntfscp")
    if os.path.exists(source):  # a volume given only folders wrote none
        os.unlink(source)


def copy_files_to_folder(volume, folder):
    """The same tree below a host folder (the volume's files root)."""
    for f in volume.files:
        target = os.path.join(folder, *f.path)
        if f.directory:
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(f.data)
