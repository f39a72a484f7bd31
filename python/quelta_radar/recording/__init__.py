"""Recording files: JSON lines (plain, ``.gz``, ``.zst``) and Parquet.

* :mod:`.files` writes recordings in any of those formats (through a
  temporary file and a rename; JSON-lines files can also be appended to, as a
  new gzip member or zstd frame when compressed);
* :mod:`.parquet` holds the Parquet layout (extra ``[parquet]``): one row per
  line with the event's fields as columns and the line's exact text, and a
  reader that gives the lines back as a byte stream;
* :mod:`.coverage` keeps what a fetched recording covers, per symbol and
  kind, in a small file beside it, so a fetch resumes where it stopped.
"""
from .coverage import Coverage, CoverageError, Ranges
from .files import RecordingWriter, append_lines, is_parquet, open_writer, rewrite_merged

__all__ = ["Coverage", "CoverageError", "Ranges", "RecordingWriter", "append_lines", "is_parquet", "open_writer",
           "rewrite_merged"]
