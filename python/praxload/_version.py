"""The package's version: the library's it is made for (include/praxload/
Version.h; a test compares the two)."""

__version__ = "3.2.0"
