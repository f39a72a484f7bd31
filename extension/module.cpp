// placeholder: the module is written in its own change
