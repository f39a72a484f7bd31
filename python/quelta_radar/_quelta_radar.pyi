"""The native module (`quelta_radar._quelta_radar`)."""
from typing import final

__all__ = ["__version__", "Radar"]

__version__: str

@final
class Radar:
    """A radar instance driven by JSON commands.

    `unsendable`: a handle owns a mutable dataset and spec, so it is bound to the
    thread that created it.
    """

    def __new__(cls, spec_json: str) -> Radar: ...
    def command(self, cmd_json: str) -> str:
        """Apply a command JSON and return the resulting response JSON."""
    @staticmethod
    def version() -> str:
        """The library version."""
